// The package this build really carries, run through the installer: what a user is asked
// and what Photoshop's registry gets come from plugin/manifest.json, not from a test fixture.
#include <gtest/gtest.h>

#include "driver.h"
#include "fake_system.h"
#include "manifest.h"

namespace orvella::testing {
namespace {

TEST(ShippedPackage, ElevenFilesInTwoFoldersInTheArchiveOrder) {
    PackageTree plugin;
    ASSERT_FALSE(PackageTree::embedded().sub("plugin", plugin));
    std::vector<std::string> seen;
    ASSERT_FALSE(plugin.walk([&](const std::string& p, bool isDir) -> Result {
        seen.push_back(p + (isDir ? "/" : ""));
        return std::nullopt;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"./", "boot.js", "config.js", "icons/", "icons/panel.png",
                                              "icons/panel@1x.png", "icons/panel@2x.png", "icons/plugin.png",
                                              "icons/plugin@1x.png", "icons/plugin@2x.png", "index.html", "main.js",
                                              "manifest.json"}));
}

TEST(ShippedPackage, InstallAsksForOrvellaAndRegistersItsFloor) {
    TempDir dir;
    FakeSystem sys(dir.path());
    sys.answers = {1, 1};
    ASSERT_EQ(installerMain(sys, PackageTree::embedded()), 0);
    ASSERT_EQ(sys.boxes.size(), 2u);
    EXPECT_EQ(sys.boxes[0], (Box{"将安装 Orvella 0.1.5 到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。", 65}));

    const std::string expected =
        "{\n  \"plugins\": [\n    {\n      \"hostMinVersion\": \"24.2.0\",\n      \"name\": \"Orvella\",\n"
        "      \"path\": \"$localPlugins\\\\External\\\\site.qzvt.orvella.photoshop_0.1.5\",\n"
        "      \"pluginId\": \"site.qzvt.orvella.photoshop\",\n      \"status\": \"enabled\",\n"
        "      \"type\": \"uxp\",\n      \"versionString\": \"0.1.5\"\n    }\n  ]\n}";
    for (const char* root : {"Program Files/Common Files/Adobe/UXP", "Users/someone/AppData/Roaming/Adobe/UXP"}) {
        EXPECT_EQ(readBytes(dir / root / "PluginsInfo/v1/PS.json"), expected) << root;
        EXPECT_EQ(filesBelow(dir / root / "Plugins/External/site.qzvt.orvella.photoshop_0.1.5"),
                  filesBelow(ORVELLA_PACKAGE_DIR))
            << root;
    }
}

}  // namespace
}  // namespace orvella::testing
