#include "manual_install.h"

#include <vector>

#include "registry.h"
#include "text.h"

namespace orvella {

namespace fs = std::filesystem;

namespace {

fs::path joinTreePath(const fs::path& dest, const std::string& entry) {
    fs::path target = dest;
    if (entry == ".") return target;
    size_t start = 0;
    while (start <= entry.size()) {
        size_t slash = entry.find('/', start);
        if (slash == std::string::npos) slash = entry.size();
        target /= pathFromUtf8(std::string_view(entry).substr(start, slash - start));
        start = slash + 1;
    }
    return target;
}

// Photoshop reads PS.json at start-up: it must never see half a file. The new text goes
// to a temporary file beside it, reaches the disk, and then replaces the old file in one move.
Result replaceRegistry(FileOps& files, const fs::path& file, const std::string& text) {
    fs::path temp = file;
    temp += ".orvella-new";
    if (Result e = files.writeFile(temp, text, true)) {
        files.removeAll(temp);
        return e;
    }
    if (Result e = files.replaceFile(temp, file)) {
        files.removeAll(temp);
        return e;
    }
    return std::nullopt;
}

}  // namespace

Result copyFS(FileOps& files, const PackageTree& tree, const fs::path& dest) {
    return tree.walk([&](const std::string& entry, bool isDir) -> Result {
        fs::path target = joinTreePath(dest, entry);
        if (isDir) return files.createDirs(target);
        std::string data;
        if (Result e = tree.read(entry, data)) return e;
        return files.writeFile(target, data);
    });
}

Result installToUXP(FileOps& files, const PackageTree& tree, const fs::path& root, const manifest& m) {
    fs::path external = root / "Plugins" / "External";
    std::string folderName = m.ID + "_" + m.Version;

    // Every installed version of this plug-in goes, the same version included.
    std::vector<fs::path> old;
    if (!files.listPrefixed(external, m.ID + "_", old)) {
        for (const fs::path& p : old) files.removeAll(p);
    }

    if (Result e = copyFS(files, tree, external / pathFromUtf8(folderName))) return wrapError(kCopyFailed, *e);

    fs::path folder = root / "PluginsInfo" / "v1";
    fs::path file = folder / "PS.json";
    std::string oldText;
    bool haveOld = false;
    if (Result readError = files.readFile(file, oldText)) {
        // A registry that is there but cannot be read (locked, access denied) must
        // not be taken for an empty one: rewriting it would drop every other
        // plug-in's registration. Only a missing file starts from nothing.
        if (!files.fileInfo(file)) return readError;
    } else {
        haveOld = true;
    }

    RegistryMerge merged;
    if (Result e = mergeRegistry(haveOld ? &oldText : nullptr, m, merged)) return e;
    if (Result e = files.createDirs(folder)) return e;
    if (merged.backupOld) {
        // The rewrite keeps only our entry; the other plug-ins' registrations survive here.
        fs::path backup = file;
        backup += ".bak";
        if (Result e = files.writeFile(backup, oldText, true)) return e;
    }
    return replaceRegistry(files, file, merged.text);
}

Result installManually(System& sys, const PackageTree& tree, const manifest& m) {
    std::string base = sys.env("CommonProgramW6432");
    if (base.empty()) base = sys.env("CommonProgramFiles");
    if (base.empty()) return Error(kNoCommonFiles);

    std::vector<fs::path> roots{pathFromUtf8(base) / "Adobe" / "UXP"};
    std::string appData = sys.env("APPDATA");
    if (!appData.empty()) roots.push_back(pathFromUtf8(appData) / "Adobe" / "UXP");

    for (const fs::path& root : roots) {
        if (Result e = installToUXP(sys, tree, root, m)) return e;
    }
    return std::nullopt;
}

}  // namespace orvella
