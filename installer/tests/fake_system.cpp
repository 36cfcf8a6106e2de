#include "fake_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace orvella::testing {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvella-test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders read-only to provoke failures; give them back before removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string readBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeBytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = readBytes(e.path());
    }
    return out;
}

std::vector<std::string> entriesBelow(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    if (!fs::is_directory(root)) return {"(a file)"};
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

FakeSystem::FakeSystem(const fs::path& root) {
    temp = root / "Temp";
    system = root / "Windows" / "System32";
    fs::create_directories(temp);
    fs::create_directories(system);
    writeBytes(system / "tasklist.exe", "MZ");
    vars["CommonProgramFiles"] = (root / "Program Files" / "Common Files").string();
    vars["CommonProgramW6432"] = (root / "Program Files" / "Common Files").string();
    vars["APPDATA"] = (root / "Users" / "someone" / "AppData" / "Roaming").string();
    tasklistOutputs({});
}

void FakeSystem::tasklistOutputs(std::vector<std::string> outputs) {
    auto queue = std::make_shared<std::deque<std::string>>(outputs.begin(), outputs.end());
    programs[system / "tasklist.exe"] = [queue](const ProcessCall&, std::string& out) {
        if (queue->empty()) {
            out = "INFO: No tasks are running which match the specified criteria.\r\n";
        } else {
            out = queue->front();
            queue->pop_front();
        }
        return 0;
    };
}

Result FakeSystem::elevate() {
    ++elevateCalls;
    log.push_back("elevate");
    return elevateResult;
}

int FakeSystem::messageBox(const std::string& text, unsigned flags) {
    boxes.push_back({text, flags});
    log.push_back("box: " + text);
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected message box: " << text;
        return 2;  // IDCANCEL, so the flow under test ends
    }
    int a = answers.front();
    answers.pop_front();
    return a;
}

std::string FakeSystem::env(const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
}

Result FakeSystem::runHidden(const fs::path& program, const std::vector<std::string>& args, bool withStderr,
                             std::string& output) {
    output.clear();
    ProcessCall call{program, args, withStderr};
    calls.push_back(call);
    log.push_back("run: " + program.filename().string());
    // Like CreateProcess with an application name: a full path, and the file must be there.
    if (!program.is_absolute() || !fs::is_regular_file(program)) {
        return Error("start " + program.string() + ": The system cannot find the file specified.");
    }
    auto it = programs.find(program);
    if (it == programs.end()) {
        ADD_FAILURE() << "started a program the test did not expect: " << program;
        return Error("start " + program.string() + ": unexpected");
    }
    int code = it->second(call, output);
    if (code != 0) return Error("exit status " + std::to_string(code));
    return std::nullopt;
}

}  // namespace orvella::testing
