// A System for unit tests: real files in temporary folders (the portable code's file
// work is real), and strict stand-ins for what only Windows has: message boxes, rights,
// environment, and child processes.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "file_ops_posix.h"
#include "system.h"

namespace orvella::testing {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

std::string readBytes(const fs::path& p);
void writeBytes(const fs::path& p, const std::string& data);  // creates parent folders
// Every file below root, by forward-slash relative path.
std::map<std::string, std::string> filesBelow(const fs::path& root);
// Every entry below root (folders end with "/").
std::vector<std::string> entriesBelow(const fs::path& root);

struct Box {
    std::string text;
    unsigned flags;
    bool operator==(const Box&) const = default;
};

struct ProcessCall {
    fs::path program;
    std::vector<std::string> args;
    bool withStderr;
};

// What a started program does: returns its exit code and fills its output.
using Program = std::function<int(const ProcessCall&, std::string& output)>;

class FakeSystem : public System, public PosixFileOps {
public:
    // The folders a real machine would have: a system folder with tasklist.exe in it,
    // a temporary folder, and Common Files / APPDATA set to folders below `root`.
    explicit FakeSystem(const fs::path& root);

    bool admin = true;
    Result elevateResult;
    int elevateCalls = 0;
    std::deque<int> answers;  // one per box; running out is a test failure
    std::vector<Box> boxes;
    std::map<std::string, std::string> vars;  // unset variables are absent
    fs::path temp;
    fs::path system;
    std::map<fs::path, Program> programs;  // by full path; the file must also exist on disk
    std::vector<ProcessCall> calls;
    std::vector<std::string> log;  // boxes and process starts in order

    // tasklist answers, one per call; past the end it reports nothing running.
    void tasklistOutputs(std::vector<std::string> outputs);

    bool isAdmin() override { return admin; }
    Result elevate() override;
    int messageBox(const std::string& text, unsigned flags) override;
    std::string env(const std::string& name) override;
    fs::path tempDir() override { return temp; }
    fs::path systemDir() override { return system; }
    Result runHidden(const fs::path& program, const std::vector<std::string>& args, bool withStderr,
                     std::string& output) override;
};

}  // namespace orvella::testing
