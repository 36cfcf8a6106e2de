// The preferred path: hand a .ccx archive to Adobe's Unified Plugin Installer Agent.
#pragma once

#include <filesystem>

#include "error.h"
#include "package_tree.h"
#include "system.h"

namespace orvella {

inline constexpr const char* kArchiveName = "orvella-photoshop.ccx";

// Where the agent lives, below the 64-bit Common Files folder. Empty when
// CommonProgramFiles does not name an absolute folder: an elevated program must not
// run something found relative to the current folder.
std::filesystem::path agentPath(System& sys);

// No error when the agent reports success; any error sends the driver to the direct install.
Result installWithUPIA(System& sys, const PackageTree& tree);

}  // namespace orvella
