// The fallback path: copy the package into each UXP root and register it in PS.json.
#pragma once

#include <filesystem>

#include "error.h"
#include "file_ops.h"
#include "manifest.h"
#include "package_tree.h"
#include "system.h"

namespace orvella {

inline constexpr const char* kNoCommonFiles = "找不到 Common Files 目录";
inline constexpr const char* kCopyFailed = "复制插件文件失败：";

// Machine root first, then the user's root when APPDATA is set; the first error stops.
Result installManually(System& sys, const PackageTree& tree, const manifest& m);
Result installToUXP(FileOps& files, const PackageTree& tree, const std::filesystem::path& root, const manifest& m);
// Copies the tree below `dest`, creating folders as needed; the first error stops.
Result copyFS(FileOps& files, const PackageTree& tree, const std::filesystem::path& dest);

}  // namespace orvella
