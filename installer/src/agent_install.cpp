#include "agent_install.h"

#include "text.h"
#include "zip_writer.h"

namespace orvella {

std::filesystem::path agentPath(System& sys) {
    std::filesystem::path base = pathFromUtf8(sys.env("CommonProgramFiles"));
    if (base.empty() || !base.is_absolute()) return {};
    return base / "Adobe" / "Adobe Desktop Common" / "RemoteComponents" / "UPI" / "UnifiedPluginInstallerAgent" /
           "UnifiedPluginInstallerAgent.exe";
}

Result installWithUPIA(System& sys, const PackageTree& tree) {
    std::filesystem::path agent = agentPath(sys);
    if (agent.empty()) return Error("installer agent: CommonProgramFiles does not name an absolute folder");
    if (Result e = sys.fileInfo(agent)) return e;

    std::filesystem::path temp = sys.tempDir();
    if (temp.empty() || !temp.is_absolute()) return Error("installer agent: no temporary folder");
    std::filesystem::path archive = temp / kArchiveName;
    if (Result e = writeZip(sys, tree, archive)) return e;

    std::string output;
    Result ran = sys.runHidden(agent, {"/install", pathToUtf8(archive)}, true, output);
    // The archive is only for the agent; a failed removal changes nothing for the user.
    sys.removeAll(archive);

    if (ran) return ran;
    if (containsIgnoreCase(output, "success")) return std::nullopt;
    return Error(trimSpace(output));
}

}  // namespace orvella
