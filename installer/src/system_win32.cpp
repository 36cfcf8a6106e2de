// Everything the installer asks of Windows. Text is UTF-8 on our side of this file and
// UTF-16 on the system's side; paths are std::filesystem paths, which are UTF-16 here.
#include "system_win32.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "driver.h"
#include "text.h"

namespace orvella {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    if (s.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's own text for an error code, in the user's language.
std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = trimSpace(narrow(std::wstring(buf, n)));
    if (buf) LocalFree(buf);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
}

Error winError(const char* op, const fs::path& path, DWORD code) {
    return Error(std::string(op) + " " + pathToUtf8(path) + ": " + systemMessage(code));
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

// Quoting that CommandLineToArgvW and the C runtime undo: only arguments that need it.
std::wstring quoteArg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

class Win32System final : public System {
public:
    bool isAdmin() override { return IsUserAnAdmin() != FALSE; }

    Result elevate() override {
        std::wstring self(MAX_PATH, L'\0');
        while (true) {
            DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
            if (n == 0) return Error(kNeedAdmin);
            if (n < self.size()) {
                self.resize(n);
                break;
            }
            if (self.size() >= 32768) return Error(kNeedAdmin);
            self.resize(self.size() * 2);
        }
        // ShellExecute may hand the verb to a COM handler; it asks its callers to set COM up first.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", self.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (r > 32) return std::nullopt;
        return Error(kNeedAdmin);
    }

    int messageBox(const std::string& text, unsigned flags) override {
        return MessageBoxW(nullptr, widen(text).c_str(), widen(kCaption).c_str(), flags);
    }

    std::string env(const std::string& name) override {
        std::wstring wname = widen(name);
        std::wstring value(256, L'\0');
        while (true) {
            SetLastError(ERROR_SUCCESS);
            DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
            if (n == 0) return {};
            if (n < value.size()) {
                value.resize(n);
                return narrow(value);
            }
            value.resize(n);
        }
    }

    fs::path tempDir() override {
        wchar_t buf[MAX_PATH + 2];
        DWORD n = GetTempPathW(MAX_PATH + 2, buf);
        if (n == 0 || n > MAX_PATH + 1) return {};
        return fs::path(std::wstring(buf, n));
    }

    fs::path systemDir() override {
        wchar_t buf[MAX_PATH + 1];
        UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
        if (n == 0 || n > MAX_PATH) return {};
        return fs::path(std::wstring(buf, n));
    }

    Result runHidden(const fs::path& program, const std::vector<std::string>& args, bool withStderr,
                     std::string& output) override {
        output.clear();
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE rd = nullptr, wr = nullptr;
        if (!CreatePipe(&rd, &wr, &sa, 0)) return winError("start", program, GetLastError());
        Handle readEnd(rd), writeEnd(wr);
        SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
        Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr));

        std::wstring cmd = L"\"" + program.wstring() + L"\"";
        for (const std::string& a : args) cmd += L" " + quoteArg(widen(a));

        // The child inherits its standard handles and nothing else: a handle this process
        // was handed as inheritable by whoever started it stays here, rather than living
        // on in tasklist, the agent, or anything the agent leaves running.
        HANDLE inherited[2] = {wr, nul.get()};
        DWORD inheritedCount = nul.valid() ? 2 : 1;
        SIZE_T attrSize = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
        std::vector<char> attrBuf(attrSize);
        auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
        if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return winError("start", program, GetLastError());
        struct AttrList {
            LPPROC_THREAD_ATTRIBUTE_LIST list;
            ~AttrList() { DeleteProcThreadAttributeList(list); }
        } attrList{attrs};
        if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
            return winError("start", program, GetLastError());
        }

        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof(si);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        si.StartupInfo.hStdInput = nul.get();
        si.StartupInfo.hStdOutput = wr;
        si.StartupInfo.hStdError = withStderr ? wr : nul.get();
        si.lpAttributeList = attrs;
        PROCESS_INFORMATION pi{};
        // The full path goes in as the application name too: no search of any folder.
        if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
            return winError("start", program, GetLastError());
        }
        Handle process(pi.hProcess), thread(pi.hThread);
        writeEnd.reset();  // only the child holds the write end now, so reading ends with it
        nul.reset();

        char buf[4096];
        DWORD got = 0;
        while (ReadFile(rd, buf, sizeof buf, &got, nullptr) && got > 0) output.append(buf, got);

        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        if (!GetExitCodeProcess(pi.hProcess, &code)) return winError("wait", program, GetLastError());
        if (code != 0) return Error("exit status " + std::to_string(code));
        return std::nullopt;
    }

    Result fileInfo(const fs::path& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
            return winError("stat", path, GetLastError());
        }
        return std::nullopt;
    }

    Result readFile(const fs::path& path, std::string& out) override {
        Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f.valid()) return winError("open", path, GetLastError());
        std::string data;
        char buf[65536];
        DWORD got = 0;
        while (true) {
            if (!ReadFile(f.get(), buf, sizeof buf, &got, nullptr)) return winError("read", path, GetLastError());
            if (got == 0) break;
            data.append(buf, got);
        }
        out = std::move(data);
        return std::nullopt;
    }

    Result writeFile(const fs::path& path, std::string_view data, bool durable) override {
        Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
        if (!f.valid()) return winError("open", path, GetLastError());
        size_t done = 0;
        while (done < data.size()) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
            DWORD wrote = 0;
            if (!WriteFile(f.get(), data.data() + done, chunk, &wrote, nullptr)) {
                return winError("write", path, GetLastError());
            }
            done += wrote;
        }
        if (durable && !FlushFileBuffers(f.get())) return winError("write", path, GetLastError());
        // A failed close can mean the data never reached the file.
        if (!CloseHandle(f.release())) return winError("close", path, GetLastError());
        return std::nullopt;
    }

    Result createDirs(const fs::path& path) override {
        fs::path current = path.root_path();
        for (const fs::path& part : path.relative_path()) {
            current /= part;
            DWORD attrs = GetFileAttributesW(current.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
            if (CreateDirectoryW(current.c_str(), nullptr)) continue;
            DWORD code = GetLastError();
            attrs = GetFileAttributesW(current.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
            return winError("mkdir", current, code);
        }
        return std::nullopt;
    }

    Result removeAll(const fs::path& path) override {
        DWORD attrs = GetFileAttributesW(path.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
            return winError("remove", path, code);
        }
        if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            if (!DeleteFileW(path.c_str())) return winError("remove", path, GetLastError());
            return std::nullopt;
        }
        Result first;
        // A junction or symbolic link to a folder goes by itself; what it points at stays.
        if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
            WIN32_FIND_DATAW fd;
            HANDLE find = FindFirstFileW((path / L"*").c_str(), &fd);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    std::wstring name = fd.cFileName;
                    if (name == L"." || name == L"..") continue;
                    Result e = removeAll(path / name);
                    if (e && !first) first = e;
                } while (FindNextFileW(find, &fd));
                FindClose(find);
            }
        }
        if (!RemoveDirectoryW(path.c_str()) && !first) first = winError("remove", path, GetLastError());
        return first;
    }

    Result listPrefixed(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& out) override {
        std::vector<fs::path> found;
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((dir / (widen(prefix) + L"*")).c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND) {
                out.clear();
                return std::nullopt;
            }
            return winError("list", dir, code);
        }
        do {
            std::wstring name = fd.cFileName;
            if (name != L"." && name != L"..") found.push_back(dir / name);
        } while (FindNextFileW(find, &fd));
        FindClose(find);
        out = std::move(found);
        return std::nullopt;
    }

    Result replaceFile(const fs::path& from, const fs::path& to) override {
        if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return winError("replace", to, GetLastError());
        }
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<System> makeWin32System() { return std::make_unique<Win32System>(); }

}  // namespace orvella
