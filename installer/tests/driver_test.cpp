#include "driver.h"

#include <gtest/gtest.h>

#include "fake_system.h"
#include "test_package.h"

namespace orvella::testing {
namespace {

const char* kAgentRel =
    "Program Files/Common Files/Adobe/Adobe Desktop Common/RemoteComponents/UPI/UnifiedPluginInstallerAgent/"
    "UnifiedPluginInstallerAgent.exe";
const std::string kConfirm = "将安装 Example 面板 1.2.3 到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。";
const int OK = 1, CANCEL = 2, CLOSED = 0;
const std::string kPhotoshopLine = "Photoshop.exe                 4242 Console    1    812,344 K\r\n";

enum class Agent { Missing, Succeeds, Fails };

struct Flow {
    const char* name;
    bool admin;
    bool elevateFails;
    std::vector<int> answers;
    std::vector<std::string> tasklist;  // successive outputs; then nothing running
    Agent agent;
    bool commonFiles;                   // CommonProgramW6432 / CommonProgramFiles set
    std::vector<Box> boxes;
    int exitCode;
    enum { Nothing, ByAgent, Direct } installed;
};

const Box kConfirmBox{kConfirm, 65};
const Box kCloseBox{"请先关闭 Photoshop，关闭后点「确定」继续。", 65};
const Box kDoneBox{
    "安装完成！\n\n1. 打开 Photoshop\n2. 顶部菜单「增效工具 › Orvella › Orvella AI」打开面板\n3. 用岫笺账号登录即可使用", 64};

TEST(Driver, Flows) {
    const Flow flows[] = {
        {"not administrator: hands over to the elevated copy", false, false, {}, {}, Agent::Missing, true, {}, 0,
         Flow::Nothing},
        {"elevation refused", false, true, {OK}, {}, Agent::Missing, true,
         {{"安装失败：\n需要管理员权限，请在弹窗中点「是」", 16}}, 1, Flow::Nothing},
        {"cancel at the confirmation", true, false, {CANCEL}, {}, Agent::Succeeds, true, {kConfirmBox}, 0,
         Flow::Nothing},
        {"confirmation closed", true, false, {CLOSED}, {}, Agent::Succeeds, true, {kConfirmBox}, 0, Flow::Nothing},
        {"agent installs", true, false, {OK, OK}, {}, Agent::Succeeds, true, {kConfirmBox, kDoneBox}, 0,
         Flow::ByAgent},
        {"agent missing: direct install", true, false, {OK, OK}, {}, Agent::Missing, true, {kConfirmBox, kDoneBox}, 0,
         Flow::Direct},
        {"agent fails: only the success box", true, false, {OK, OK}, {}, Agent::Fails, true,
         {kConfirmBox, kDoneBox}, 0, Flow::Direct},
        {"Photoshop closed after two requests", true, false, {OK, OK, OK, OK}, {kPhotoshopLine, "photoshop.exe"},
         Agent::Missing, true, {kConfirmBox, kCloseBox, kCloseBox, kDoneBox}, 0, Flow::Direct},
        {"Photoshop still running: cancel", true, false, {OK, OK, CANCEL}, {kPhotoshopLine, kPhotoshopLine},
         Agent::Succeeds, true, {kConfirmBox, kCloseBox, kCloseBox}, 0, Flow::Nothing},
        {"other processes only", true, false, {OK, OK}, {"notepad.exe  12 Console\r\n"}, Agent::Missing, true,
         {kConfirmBox, kDoneBox}, 0, Flow::Direct},
        {"both paths fail: only the direct install's error", true, false, {OK, OK}, {}, Agent::Fails, false,
         {kConfirmBox, {"安装失败：\n找不到 Common Files 目录\n\n请截图发给管理员。", 16}}, 1, Flow::Nothing},
    };
    for (const Flow& f : flows) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        FakeSystem sys(dir.path());
        sys.admin = f.admin;
        if (f.elevateFails) sys.elevateResult = Error("需要管理员权限，请在弹窗中点「是」");
        sys.answers.assign(f.answers.begin(), f.answers.end());
        sys.tasklistOutputs(f.tasklist);
        fs::path agent = dir / kAgentRel;
        int agentRuns = 0;
        if (f.agent != Agent::Missing) {
            writeBytes(agent, "MZ");
            sys.programs[agent] = [&](const ProcessCall&, std::string& out) {
                ++agentRuns;
                out = f.agent == Agent::Succeeds ? "Installation Successful" : "Failed to install, status = -1";
                return 0;
            };
        }
        if (!f.commonFiles) {
            sys.vars["CommonProgramW6432"] = "";
            // CommonProgramFiles stays for the agent; clear it after the agent ran.
            sys.programs[agent] = [&](const ProcessCall&, std::string& out) {
                ++agentRuns;
                sys.vars.erase("CommonProgramFiles");
                out = "Failed";
                return 0;
            };
        }

        int code = installerMain(sys, testEmbedded());

        EXPECT_EQ(code, f.exitCode);
        EXPECT_EQ(sys.boxes, f.boxes);
        EXPECT_TRUE(sys.answers.empty()) << "every scripted answer was used";
        EXPECT_EQ(sys.elevateCalls, f.admin ? 0 : 1);
        bool direct = fs::exists(dir / "Program Files/Common Files/Adobe/UXP");
        EXPECT_EQ(direct, f.installed == Flow::Direct);
        if (f.installed == Flow::ByAgent) {
            EXPECT_EQ(agentRuns, 1);
        }
        if (f.installed == Flow::Nothing && f.exitCode == 0) {
            EXPECT_EQ(agentRuns, 0);
        }
        EXPECT_FALSE(fs::exists(sys.temp / "orvella-photoshop.ccx"));
    }
}

TEST(Driver, OrderOfWork) {
    TempDir dir;
    FakeSystem sys(dir.path());
    sys.answers = {OK, OK, OK};
    sys.tasklistOutputs({kPhotoshopLine});
    writeBytes(dir / kAgentRel, "MZ");
    sys.programs[dir / kAgentRel] = [](const ProcessCall&, std::string& out) {
        out = "Failed";
        return 0;
    };
    ASSERT_EQ(installerMain(sys, testEmbedded()), 0);
    EXPECT_EQ(sys.log, (std::vector<std::string>{"box: " + kConfirmBox.text, "run: tasklist.exe",
                                                 "box: " + kCloseBox.text, "run: tasklist.exe",
                                                 "run: UnifiedPluginInstallerAgent.exe", "box: " + kDoneBox.text}));
}

TEST(Driver, TasklistIsStartedByFullPathAndItsFailuresMeanNotRunning) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> setUp;
        bool running;
        size_t calls;
    };
    const Case cases[] = {
        {"reports Photoshop", [](FakeSystem& s) { s.tasklistOutputs({"PHOTOSHOP.EXE 1 Console"}); }, true, 1},
        {"reports nothing", [](FakeSystem& s) { s.tasklistOutputs({""}); }, false, 1},
        {"missing", [](FakeSystem& s) { fs::remove(s.system / "tasklist.exe"); }, false, 1},
        {"fails, output still examined",
         [](FakeSystem& s) {
             s.programs[s.system / "tasklist.exe"] = [](const ProcessCall&, std::string& out) {
                 out = "Photoshop.exe 1";
                 return 1;
             };
         },
         true, 1},
        {"no system folder: not started at all", [](FakeSystem& s) { s.system.clear(); }, false, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeSystem sys(dir.path());
        c.setUp(sys);
        fs::path expected = sys.system / "tasklist.exe";
        EXPECT_EQ(photoshopRunning(sys), c.running) << c.name;
        ASSERT_EQ(sys.calls.size(), c.calls) << c.name;
        if (c.calls) {
            EXPECT_EQ(sys.calls[0].program, expected) << c.name;
            EXPECT_EQ(sys.calls[0].args, (std::vector<std::string>{"/FI", "IMAGENAME eq Photoshop.exe", "/NH"}));
            EXPECT_FALSE(sys.calls[0].withStderr);
        }
    }
}

TEST(Driver, BadPackagesEndInTheFailureBox) {
    struct Case {
        const char* name;
        PackageTree tree;
        std::string textStart;
    };
    const Case cases[] = {
        {"no plugin folder", PackageTree::fromFiles({{"other/manifest.json", kTestManifest}}),
         "安装失败：\nopen plugin: file does not exist"},
        {"no manifest", PackageTree::fromFiles({{"plugin/index.html", ""}}),
         "安装失败：\nopen manifest.json: file does not exist"},
        {"manifest not JSON", testEmbedded("{\"id\": "), "安装失败：\nmanifest.json: [json.exception.parse_error"},
        {"manifest not an object", testEmbedded("[]"), "安装失败：\nmanifest.json: the top level is array"},
        {"name not a string", testEmbedded(R"({"name": 5})"), "安装失败：\nmanifest.json: \"name\" is number"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeSystem sys(dir.path());
        sys.answers = {OK};
        EXPECT_EQ(installerMain(sys, c.tree), 1) << c.name;
        ASSERT_EQ(sys.boxes.size(), 1u) << c.name;
        EXPECT_EQ(sys.boxes[0].flags, 16u);
        EXPECT_EQ(sys.boxes[0].text.rfind(c.textStart, 0), 0u) << c.name << ": " << sys.boxes[0].text;
        const std::string tail = "\n\n请截图发给管理员。";
        EXPECT_EQ(sys.boxes[0].text.substr(sys.boxes[0].text.size() - tail.size()), tail) << c.name;
        EXPECT_TRUE(sys.calls.empty()) << c.name;
    }
}

TEST(Driver, DirectInstallFailuresReachTheFailureBox) {
    struct Case {
        const char* name;
        const char* blocker;  // a file placed where the install needs a folder
        std::string textStart;
    };
    const Case cases[] = {
        {"copy fails", "Program Files/Common Files/Adobe/UXP/Plugins", "安装失败：\n复制插件文件失败：mkdir "},
        {"registry folder fails", "Program Files/Common Files/Adobe/UXP/PluginsInfo", "安装失败：\nmkdir "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FakeSystem sys(dir.path());
        sys.answers = {OK, OK};
        writeBytes(dir / c.blocker, "");
        EXPECT_EQ(installerMain(sys, testEmbedded()), 1) << c.name;
        ASSERT_EQ(sys.boxes.size(), 2u) << c.name;
        EXPECT_EQ(sys.boxes[0], kConfirmBox);
        EXPECT_EQ(sys.boxes[1].flags, 16u);
        const std::string& text = sys.boxes[1].text;
        EXPECT_EQ(text.rfind(c.textStart, 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find(c.blocker), std::string::npos) << c.name << ": the path is named: " << text;
        EXPECT_EQ(text.substr(text.size() - std::string("\n\n请截图发给管理员。").size()), "\n\n请截图发给管理员。");
    }
}

TEST(Driver, ManifestFieldsAbsentOrNullAreEmpty) {
    TempDir dir;
    FakeSystem sys(dir.path());
    sys.answers = {CANCEL};
    EXPECT_EQ(installerMain(sys, testEmbedded(R"({"name": null, "extra": [1], "host": {"minVersion": null}})")), 0);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].text, confirmationText("", ""));
    EXPECT_EQ(confirmationText("", ""), "将安装   到 Photoshop（2023 或更新版本）。\n\n点「确定」开始安装。");
}

}  // namespace
}  // namespace orvella::testing
