#include "agent_install.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "fake_system.h"
#include "test_package.h"
#include "zip_writer.h"

namespace orvella::testing {
namespace {

const char* kAgentRel =
    "Adobe/Adobe Desktop Common/RemoteComponents/UPI/UnifiedPluginInstallerAgent/UnifiedPluginInstallerAgent.exe";

class AgentInstall : public ::testing::Test {
protected:
    TempDir dir;
    FakeSystem sys{dir.path()};
    PackageTree pkg = testPackage();
    fs::path agent = dir / "Program Files/Common Files" / kAgentRel;
    fs::path archive = sys.temp / "orvella-photoshop.ccx";

    std::string expectedArchive() {
        TempDir d;
        PosixFileOps ops;
        EXPECT_FALSE(writeZip(ops, pkg, d / "x.ccx"));
        return readBytes(d / "x.ccx");
    }

    // Installs the agent; `answer` runs when it is started, while the archive exists.
    void installAgent(std::function<int(const ProcessCall&, std::string&)> answer) {
        writeBytes(agent, "MZ");
        sys.programs[agent] = answer;
    }
};

TEST_F(AgentInstall, NotInstalledWritesNoArchive) {
    Result e = installWithUPIA(sys, pkg);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("stat ", 0), 0u) << e->message;
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_TRUE(entriesBelow(sys.temp).empty());
}

TEST_F(AgentInstall, NeverLooksTheAgentUpOutsideAnAbsoluteFolder) {
    // An agent at the relative path, in the current folder: it must not count.
    fs::path cwd = fs::current_path();
    writeBytes(dir / "cwd" / kAgentRel, "MZ");
    ASSERT_EQ(chdir((dir / "cwd").c_str()), 0);
    for (const char* value : {"", "relative/folder", "."}) {
        if (*value) writeBytes(dir / "cwd" / value / kAgentRel, "MZ");
        sys.vars["CommonProgramFiles"] = value;
        Result e = installWithUPIA(sys, pkg);
        EXPECT_TRUE(e) << "CommonProgramFiles=" << value;
        EXPECT_TRUE(agentPath(sys).empty());
    }
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(sys.calls.empty());
    EXPECT_TRUE(entriesBelow(sys.temp).empty());
}

TEST_F(AgentInstall, AgentAnswers) {
    struct Case {
        const char* name;
        int exitCode;
        std::string output;
        std::optional<std::string> error;  // none: success
    };
    const Case cases[] = {
        {"success word", 0, "Installation Successful\r\n", std::nullopt},
        {"any case", 0, "SUCCESS", std::nullopt},
        {"inside other text", 0, "status: unsuccessfully tried", std::nullopt},
        {"failure text trimmed", 0, "\r\n  Failed to install, status = -251 \r\n", "Failed to install, status = -251"},
        {"no output", 0, "", ""},
        {"only white space", 0, " \r\n\t", ""},
        {"non-zero exit", 5, "Successful", "exit status 5"},
    };
    std::string expected = expectedArchive();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sys.calls.clear();
        bool sawArchive = false;
        installAgent([&](const ProcessCall& call, std::string& out) {
            sawArchive = fs::exists(archive) && readBytes(archive) == expected;
            EXPECT_EQ(call.args, (std::vector<std::string>{"/install", archive.string()}));
            EXPECT_TRUE(call.withStderr) << "standard error is collected too";
            out = c.output;
            return c.exitCode;
        });
        Result e = installWithUPIA(sys, pkg);
        EXPECT_TRUE(sawArchive) << "the agent gets the whole package";
        ASSERT_EQ(sys.calls.size(), 1u);
        EXPECT_EQ(sys.calls[0].program, agent);
        EXPECT_EQ(e.has_value(), c.error.has_value());
        if (e && c.error) {
            EXPECT_EQ(e->message, *c.error);
        }
        EXPECT_FALSE(fs::exists(archive)) << "the archive goes once the agent has run";
    }
}

TEST_F(AgentInstall, AgentThatCannotStart) {
    // Something is there (its file information can be read), but it is no program.
    fs::create_directories(agent);
    Result e = installWithUPIA(sys, pkg);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("start ", 0), 0u) << e->message;
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(AgentInstall, ArchiveThatCannotBeWrittenSkipsTheAgent) {
    installAgent([](const ProcessCall&, std::string&) { return 0; });
    sys.temp = dir / "no such folder";
    Result e = installWithUPIA(sys, pkg);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("open ", 0), 0u) << e->message;
    EXPECT_TRUE(sys.calls.empty());
}

TEST_F(AgentInstall, ArchivePathWithSpacesAndChinese) {
    sys.temp = dir / "临时 文件";
    fs::create_directories(sys.temp);
    std::vector<std::string> args;
    installAgent([&](const ProcessCall& call, std::string& out) {
        args = call.args;
        out = "Successful";
        return 0;
    });
    ASSERT_FALSE(installWithUPIA(sys, pkg));
    EXPECT_EQ(args, (std::vector<std::string>{"/install", (sys.temp / "orvella-photoshop.ccx").string()}));
    EXPECT_TRUE(entriesBelow(sys.temp).empty());
}

}  // namespace
}  // namespace orvella::testing
