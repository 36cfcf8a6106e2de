#include "manual_install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fake_system.h"
#include "manifest.h"
#include "registry.h"
#include "test_package.h"

namespace orvella::testing {
namespace {

using nlohmann::json;

class ManualInstall : public ::testing::Test {
protected:
    TempDir dir;
    FakeSystem sys{dir.path()};
    PackageTree pkg = testPackage();
    manifest m;
    fs::path machineRoot = dir / "Program Files/Common Files/Adobe/UXP";
    fs::path userRoot = dir / "Users/someone/AppData/Roaming/Adobe/UXP";
    const std::string folder = "com.example.panel_1.2.3";

    void SetUp() override { ASSERT_FALSE(parseManifest(kTestManifest, m)); }

    std::map<std::string, std::string> packageFiles() {
        std::map<std::string, std::string> out;
        for (auto& [p, d] : testPackageFiles()) out[p] = d;
        return out;
    }

    json registry(const fs::path& root) { return json::parse(readBytes(root / "PluginsInfo/v1/PS.json")); }

    json ourEntry() {
        return {{"hostMinVersion", "25.0.0"}, {"name", "Example 面板"},
                {"path", "$localPlugins\\External\\" + folder}, {"pluginId", "com.example.panel"},
                {"status", "enabled"}, {"type", "uxp"}, {"versionString", "1.2.3"}};
    }
};

TEST_F(ManualInstall, FirstInstallCreatesEverythingInBothRoots) {
    ASSERT_FALSE(installManually(sys, pkg, m));
    for (const fs::path& root : {machineRoot, userRoot}) {
        EXPECT_EQ(filesBelow(root / "Plugins/External" / folder), packageFiles());
        EXPECT_EQ(entriesBelow(root / "PluginsInfo"), (std::vector<std::string>{"v1/", "v1/PS.json"}));
        std::string text;
        ASSERT_FALSE(serializeRegistry(json{{"plugins", {ourEntry()}}}, text));
        EXPECT_EQ(readBytes(root / "PluginsInfo/v1/PS.json"), text);
    }
    EXPECT_TRUE(sys.boxes.empty());
}

TEST_F(ManualInstall, UpgradeAndReinstallRemoveEveryEarlierCopy) {
    for (const fs::path& root : {machineRoot, userRoot}) {
        fs::path ext = root / "Plugins/External";
        writeBytes(ext / "com.example.panel_1.0.0/manifest.json", "old");
        writeBytes(ext / "com.example.panel_1.0.0/icons/old.png", "old");
        writeBytes(ext / folder / "stale.js", "left over from the same version");
        writeBytes(ext / "com.example.panel_", "a file with the bare prefix");
        writeBytes(ext / "com.example.panelist_1.0.0/index.html", "another plug-in");
        writeBytes(ext / "com.example.other_2.0.0/index.html", "another plug-in");
        writeBytes(root / "PluginsInfo/v1/PS.json",
                   R"({"plugins": [{"pluginId": "com.example.panel", "versionString": "1.0.0"},
                       {"pluginId": "com.example.other"}, {"pluginId": "com.example.panel"}], "host": {"x": 1}})");
    }
    ASSERT_FALSE(installManually(sys, pkg, m));
    ASSERT_FALSE(installManually(sys, pkg, m)) << "installing twice is fine";
    for (const fs::path& root : {machineRoot, userRoot}) {
        fs::path ext = root / "Plugins/External";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(ext)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"com.example.other_2.0.0", folder, "com.example.panelist_1.0.0"}));
        EXPECT_EQ(filesBelow(ext / folder), packageFiles());
        EXPECT_EQ(registry(root),
                  (json{{"host", {{"x", 1}}}, {"plugins", {{{"pluginId", "com.example.other"}}, ourEntry()}}}));
    }
}

TEST_F(ManualInstall, RootsFollowTheEnvironment) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::vector<std::string> roots;  // relative to the test folder
    };
    const Case cases[] = {
        {"64-bit variable first", {{"CommonProgramW6432", "A"}, {"CommonProgramFiles", "B"}, {"APPDATA", "U"}},
         {"A/Adobe/UXP", "U/Adobe/UXP"}},
        {"falls back to CommonProgramFiles", {{"CommonProgramW6432", ""}, {"CommonProgramFiles", "B"}, {"APPDATA", "U"}},
         {"B/Adobe/UXP", "U/Adobe/UXP"}},
        {"APPDATA unset", {{"CommonProgramW6432", "A"}}, {"A/Adobe/UXP"}},
        {"APPDATA empty", {{"CommonProgramFiles", "B"}, {"APPDATA", ""}}, {"B/Adobe/UXP"}},
        {"Chinese and spaces", {{"CommonProgramW6432", "公共 文件"}, {"APPDATA", "用户 数据/漫游"}},
         {"公共 文件/Adobe/UXP", "用户 数据/漫游/Adobe/UXP"}},
    };
    for (const Case& c : cases) {
        TempDir d;
        sys.vars.clear();
        for (auto& [k, v] : c.vars) sys.vars[k] = v.empty() ? v : (d / v).string();
        ASSERT_FALSE(installManually(sys, pkg, m)) << c.name;
        std::vector<std::string> found;
        for (const std::string& r : c.roots) {
            EXPECT_EQ(filesBelow(d / r / "Plugins/External" / folder), packageFiles()) << c.name << " " << r;
            EXPECT_EQ(registry(d / r), (json{{"plugins", {ourEntry()}}})) << c.name;
        }
        size_t tops = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path())) ++tops;
        EXPECT_EQ(tops, c.vars.count("APPDATA") && !c.vars.at("APPDATA").empty() ? 2u : 1u) << c.name;
    }
}

TEST_F(ManualInstall, NoCommonFilesTouchesNothing) {
    sys.vars = {{"APPDATA", (dir / "U").string()}};
    Result e = installManually(sys, pkg, m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "找不到 Common Files 目录");
    EXPECT_FALSE(fs::exists(dir / "U"));
}

TEST_F(ManualInstall, CopyFailureIsWrappedAndStopsBeforeTheRegistryAndTheUserRoot) {
    writeBytes(machineRoot / "PluginsInfo/v1/PS.json", "{\"keep\": 1}");
    // The external folder is a file: every copy into it fails.
    writeBytes(machineRoot / "Plugins/External", "not a folder");

    Result e = installManually(sys, pkg, m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("复制插件文件失败：", 0), 0u) << e->message;
    ASSERT_TRUE(e->cause);
    EXPECT_EQ("复制插件文件失败：" + e->cause->message, e->message);
    EXPECT_NE(e->cause->message.find("External"), std::string::npos) << "the cause names the path";
    EXPECT_EQ(readBytes(machineRoot / "PluginsInfo/v1/PS.json"), "{\"keep\": 1}");
    EXPECT_FALSE(fs::exists(userRoot)) << "the user root is not attempted";
}

TEST_F(ManualInstall, RegistryFailuresAreReturnedAsThePlatformSaysThem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& info)> breakIt;
        const char* op;
    };
    const Case cases[] = {
        {"folder cannot be created", [](const fs::path& info) { writeBytes(info, "a file named PluginsInfo"); },
         "mkdir "},
        {"registry is a folder", [](const fs::path& info) { fs::create_directories(info / "v1/PS.json/inside"); },
         "read "},
    };
    for (const Case& c : cases) {
        TempDir d;
        sys.vars = {{"CommonProgramW6432", (d / "CF").string()}, {"APPDATA", (d / "U").string()}};
        fs::path info = d / "CF/Adobe/UXP/PluginsInfo";
        c.breakIt(info);
        auto before = entriesBelow(d / "CF/Adobe/UXP/PluginsInfo");
        Result e = installManually(sys, pkg, m);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->message.rfind(c.op, 0), 0u) << c.name << ": " << e->message;
        EXPECT_FALSE(e->cause) << c.name << ": returned as is";
        EXPECT_NE(e->message.find("PluginsInfo"), std::string::npos) << e->message;
        EXPECT_EQ(entriesBelow(d / "CF/Adobe/UXP/PluginsInfo"), before) << c.name << ": nothing left behind";
        EXPECT_FALSE(fs::exists(d / "U")) << c.name;
    }
}

// Real files, except that writing the new registry runs out of disk space half-way.
class DiskFullForRegistry : public PosixFileOps {
public:
    Result writeFile(const fs::path& path, std::string_view data, bool durable) override {
        if (path.filename() == "PS.json" || path.parent_path().filename() == "v1") {
            PosixFileOps::writeFile(path, data.substr(0, data.size() / 2), durable);
            return Error("write " + path.string() + ": No space left on device");
        }
        return PosixFileOps::writeFile(path, data, durable);
    }
};

// Real files, except that the existing registry cannot be read (held open by
// another program without read sharing, or denied).
class UnreadableRegistry : public PosixFileOps {
public:
    Result readFile(const fs::path& path, std::string& out) override {
        if (path.filename() == "PS.json") return Error("open " + path.string() + ": Access is denied.");
        return PosixFileOps::readFile(path, out);
    }
};

// Whether the new registry cannot be written whole or the old one cannot be
// read, the old file stays exactly as it was: other plug-ins' entries survive.
TEST_F(ManualInstall, RegistryThatCannotBeReadOrWrittenIsLeftWhole) {
    const std::string old = R"({"plugins": [{"pluginId": "com.example.other"}]})";
    DiskFullForRegistry diskFull;
    UnreadableRegistry unreadable;
    struct Case {
        const char* name;
        FileOps& files;
        const char* text;
    };
    const Case cases[] = {
        {"write fails half-way", diskFull, "No space left on device"},
        {"old registry unreadable", unreadable, "Access is denied."},
    };
    for (const Case& c : cases) {
        writeBytes(machineRoot / "PluginsInfo/v1/PS.json", old);
        Result e = installToUXP(c.files, pkg, machineRoot, m);
        ASSERT_TRUE(e) << c.name;
        EXPECT_NE(e->message.find(c.text), std::string::npos) << c.name << ": " << e->message;
        EXPECT_EQ(readBytes(machineRoot / "PluginsInfo/v1/PS.json"), old) << c.name;
        EXPECT_EQ(entriesBelow(machineRoot / "PluginsInfo/v1"), (std::vector<std::string>{"PS.json"})) << c.name;
    }
}

TEST_F(ManualInstall, UnusableRegistryIsKeptBesideTheNewOne) {
    const std::string broken = "\xEF\xBB\xBF{\"plugins\": [{\"pluginId\": \"com.example.kept\"},";
    writeBytes(machineRoot / "PluginsInfo/v1/PS.json", broken);
    writeBytes(userRoot / "PluginsInfo/v1/PS.json", "[1, 2]");
    writeBytes(userRoot / "PluginsInfo/v1/PS.json.bak", "an older backup");
    ASSERT_FALSE(installManually(sys, pkg, m));
    EXPECT_EQ(readBytes(machineRoot / "PluginsInfo/v1/PS.json.bak"), broken);
    EXPECT_EQ(readBytes(userRoot / "PluginsInfo/v1/PS.json.bak"), "[1, 2]");
    for (const fs::path& root : {machineRoot, userRoot}) {
        EXPECT_EQ(registry(root), (json{{"plugins", {ourEntry()}}}));
        EXPECT_EQ(entriesBelow(root / "PluginsInfo/v1"), (std::vector<std::string>{"PS.json", "PS.json.bak"}));
    }
}

TEST_F(ManualInstall, ManifestWithoutHostMinVersionRegistersTheFloor) {
    manifest bare;
    ASSERT_FALSE(parseManifest(R"({"id": "com.example.panel", "name": "N", "version": "2.0.0"})", bare));
    ASSERT_FALSE(installManually(sys, pkg, bare));
    EXPECT_EQ(registry(machineRoot)["plugins"][0]["hostMinVersion"], "24.2.0");
    EXPECT_EQ(registry(machineRoot)["plugins"][0]["path"], "$localPlugins\\External\\com.example.panel_2.0.0");
}

TEST(CopyFS, CopiesIntoExistingFoldersAndStopsAtTheFirstError) {
    TempDir d;
    PosixFileOps files;
    writeBytes(d / "dest/icons/a.png", "older bytes that are longer than the new ones, to prove truncation");
    writeBytes(d / "dest/mine.txt", "kept");
    PackageTree pkg = testPackage();
    ASSERT_FALSE(copyFS(files, pkg, d / "dest"));
    auto expected = std::map<std::string, std::string>();
    for (auto& [p, data] : testPackageFiles()) expected[p] = data;
    expected["mine.txt"] = "kept";
    EXPECT_EQ(filesBelow(d / "dest"), expected);

    // "lib" exists as a file: the walk stops there, and later entries are not written.
    TempDir e;
    writeBytes(e / "dest/lib", "");
    Result err = copyFS(files, pkg, e / "dest");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("mkdir ", 0), 0u) << err->message;
    EXPECT_FALSE(fs::exists(e / "dest/manifest.json"));
    EXPECT_TRUE(fs::exists(e / "dest/index.html"));
}

}  // namespace
}  // namespace orvella::testing
