// Build-time tool, built natively from the installer's own code and package data:
//   orvella-pack ccx OUT.ccx                  the archive the installer hands to Adobe's agent
//   orvella-pack resources DIR MANIFEST.xml   icon and resource script for the Windows build
#include <cstdio>
#include <cstdint>
#include <string>

#include "file_ops_posix.h"
#include "manifest.h"
#include "package_tree.h"
#include "text.h"
#include "zip_writer.h"

using namespace orvella;

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "orvella-pack: %s\n", text.c_str());
    return 1;
}

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
           uint32_t(uint8_t(s[at + 3]));
}

void put16(std::string& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// An .ico whose images are the PNG files themselves, as Windows accepts since Vista.
Result buildIcon(const PackageTree& pkg, std::string& out) {
    const char* names[] = {"icons/plugin.png", "icons/plugin@2x.png"};
    std::string images[2];
    for (int i = 0; i < 2; ++i) {
        if (Result e = pkg.read(names[i], images[i])) return e;
        if (images[i].size() < 24 || images[i].compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || images[i].compare(12, 4, "IHDR") != 0) {
            return Error(std::string(names[i]) + " is not a PNG image");
        }
    }
    out.clear();
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, 2);
    uint32_t offset = 6 + 16 * 2;
    for (const std::string& png : images) {
        uint32_t w = be32(png, 16), h = be32(png, 20);
        if (w == 0 || h == 0 || w > 256 || h > 256) return Error("icon size out of range");
        out += char(w == 256 ? 0 : w);
        out += char(h == 256 ? 0 : h);
        out += char(0);
        out += char(0);
        put16(out, 1);
        put16(out, 32);
        put32(out, uint32_t(png.size()));
        put32(out, offset);
        offset += uint32_t(png.size());
    }
    for (const std::string& png : images) out += png;
    return std::nullopt;
}

// "0.1.5" -> "0,1,5,0"; a pre-release or build suffix is left out of the numeric form.
Result numericVersion(const std::string& v, std::string& out) {
    unsigned parts[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (int p = 0; p < 3; ++p) {
        if (i >= v.size() || v[i] < '0' || v[i] > '9') return Error("manifest version \"" + v + "\" is not numeric");
        unsigned n = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
            n = n * 10 + unsigned(v[i] - '0');
            if (n > 65535) return Error("manifest version \"" + v + "\" is out of range");
            ++i;
        }
        parts[p] = n;
        if (i < v.size() && v[i] == '.') ++i; else break;
    }
    for (char c : v) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' || c == '+';
        if (!ok) return Error("manifest version \"" + v + "\" holds characters a resource script cannot carry");
    }
    out = std::to_string(parts[0]) + "," + std::to_string(parts[1]) + "," + std::to_string(parts[2]) + "," +
          std::to_string(parts[3]);
    return std::nullopt;
}

// Rewrites a file only when its content changes, so builds stay incremental.
Result writeIfChanged(FileOps& files, const fs::path& path, const std::string& content) {
    std::string old;
    if (!files.readFile(path, old) && old == content) return std::nullopt;
    return files.writeFile(path, content);
}

std::string escapeRc(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"') out += "\"\"";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    PosixFileOps files;
    PackageTree pkg;
    if (Result e = PackageTree::embedded().sub("plugin", pkg)) return fail(e->message);
    std::string cmd = argc > 1 ? argv[1] : "";

    if (cmd == "ccx" && argc == 3) {
        if (Result e = writeZip(files, pkg, argv[2])) return fail(e->message);
        return 0;
    }

    if (cmd == "resources" && argc == 4) {
        fs::path dir = argv[2];
        std::string manifestXml = argv[3];
        std::string text;
        manifest m;
        if (Result e = pkg.read("manifest.json", text)) return fail(e->message);
        if (Result e = parseManifest(text, m)) return fail(e->message);
        std::string numeric;
        if (Result e = numericVersion(m.Version, numeric)) return fail(e->message);
        std::string icon;
        if (Result e = buildIcon(pkg, icon)) return fail(e->message);
        if (Result e = files.createDirs(dir)) return fail(e->message);
        if (Result e = writeIfChanged(files, dir / "orvella.ico", icon)) return fail(e->message);

        // The icon's size goes into the script so that a new icon rebuilds the resources.
        std::string rc =
            "// Generated by orvella-pack. Do not edit.\n"
            "// icon bytes: " + std::to_string(icon.size()) + "\n"
            "#include <winver.h>\n"
            "1 ICON \"" + escapeRc(pathToUtf8(dir / "orvella.ico")) + "\"\n"
            "1 24 \"" + escapeRc(manifestXml) + "\"\n"
            "1 VERSIONINFO\n"
            "FILEVERSION " + numeric + "\n"
            "PRODUCTVERSION " + numeric + "\n"
            "FILEFLAGSMASK VS_FFI_FILEFLAGSMASK\n"
            "FILEFLAGS 0\n"
            "FILEOS VOS_NT_WINDOWS32\n"
            "FILETYPE VFT_APP\n"
            "FILESUBTYPE 0\n"
            "BEGIN\n"
            "  BLOCK \"StringFileInfo\"\n"
            "  BEGIN\n"
            "    BLOCK \"040904b0\"\n"
            "    BEGIN\n"
            "      VALUE \"CompanyName\", \"Orvella\"\n"
            "      VALUE \"FileDescription\", \"Orvella Photoshop plug-in installer\"\n"
            "      VALUE \"FileVersion\", \"" + m.Version + "\"\n"
            "      VALUE \"InternalName\", \"OrvellaSetup\"\n"
            "      VALUE \"OriginalFilename\", \"OrvellaSetup.exe\"\n"
            "      VALUE \"ProductName\", \"Orvella\"\n"
            "      VALUE \"ProductVersion\", \"" + m.Version + "\"\n"
            "    END\n"
            "  END\n"
            "  BLOCK \"VarFileInfo\"\n"
            "  BEGIN\n"
            "    VALUE \"Translation\", 0x409, 1200\n"
            "  END\n"
            "END\n";
        if (Result e = writeIfChanged(files, dir / "resources.rc", rc)) return fail(e->message);
        return 0;
    }

    return fail("usage: orvella-pack ccx OUT.ccx | orvella-pack resources DIR MANIFEST.xml");
}
