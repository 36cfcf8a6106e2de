// The install pass and the entry flow: the whole conversation with the user.
#pragma once

#include "error.h"
#include "package_tree.h"
#include "system.h"

namespace orvella {

inline constexpr const char* kNeedAdmin = "需要管理员权限，请在弹窗中点「是」";
inline constexpr const char* kFailedPrefix = "安装失败：\n";
inline constexpr const char* kScreenshotSuffix = "\n\n请截图发给管理员。";
inline constexpr const char* kCloseHost = "请先关闭 Photoshop，关闭后点「确定」继续。";
inline constexpr const char* kDone =
    "安装完成！\n\n1. 打开 Photoshop\n2. 顶部菜单「增效工具 › Orvella › Orvella AI」打开面板\n3. 用岫笺账号登录即可使用";

// "将安装 {name} {version} 到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。"
std::string confirmationText(const std::string& name, const std::string& version);

// Asks the system's own tasklist, started by its full path in the system folder.
bool photoshopRunning(System& sys);

// Manifest, confirmation, host-closed loop, agent path, direct install, success box.
Result run(System& sys, const PackageTree& tree);

// Rights, then `run` on the package root; shows the failure box. Returns the exit code.
int installerMain(System& sys, const PackageTree& embedded);

}  // namespace orvella
