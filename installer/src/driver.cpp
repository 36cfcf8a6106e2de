#include "driver.h"

#include "agent_install.h"
#include "manifest.h"
#include "manual_install.h"
#include "text.h"

namespace orvella {

std::string confirmationText(const std::string& name, const std::string& version) {
    return "将安装 " + name + " " + version + " 到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。";
}

bool photoshopRunning(System& sys) {
    std::filesystem::path dir = sys.systemDir();
    // Never by bare name: the search would look beside this program and in the current
    // folder first, and this program runs elevated.
    if (dir.empty()) return false;
    std::string output;
    // A start failure or a non-zero exit leaves whatever was captured; usually nothing.
    sys.runHidden(dir / "tasklist.exe", {"/FI", "IMAGENAME eq Photoshop.exe", "/NH"}, false, output);
    return containsIgnoreCase(output, "photoshop.exe");
}

Result run(System& sys, const PackageTree& tree) {
    std::string text;
    if (Result e = tree.read("manifest.json", text)) return e;
    manifest m;
    if (Result e = parseManifest(text, m)) return e;

    if (sys.messageBox(confirmationText(m.Name, m.Version), kQuestionBox) != kIdOk) return std::nullopt;

    while (photoshopRunning(sys)) {
        if (sys.messageBox(kCloseHost, kQuestionBox) != kIdOk) return std::nullopt;
    }

    // The agent's own failure is never shown: the direct install is the answer to it.
    if (installWithUPIA(sys, tree)) {
        if (Result e = installManually(sys, tree, m)) return e;
    }

    sys.messageBox(kDone, kNoticeBox);
    return std::nullopt;
}

int installerMain(System& sys, const PackageTree& embedded) {
    if (!sys.isAdmin()) {
        if (Result e = sys.elevate()) {
            sys.messageBox(kFailedPrefix + e->message, kFailureBox);
            return 1;
        }
        // The elevated copy starts from the beginning and takes over.
        return 0;
    }
    PackageTree package;
    Result e = embedded.sub("plugin", package);
    if (!e) e = run(sys, package);
    if (e) {
        sys.messageBox(kFailedPrefix + e->message + kScreenshotSuffix, kFailureBox);
        return 1;
    }
    return 0;
}

}  // namespace orvella
