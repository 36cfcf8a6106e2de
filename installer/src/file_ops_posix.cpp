#include "file_ops_posix.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.h"

namespace orvella {

namespace {

Error sysError(const char* op, const fs::path& path, int err) {
    return Error(std::string(op) + " " + pathToUtf8(path) + ": " + std::strerror(err));
}

}  // namespace

Result PosixFileOps::fileInfo(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
    return std::nullopt;
}

Result PosixFileOps::readFile(const fs::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    return std::nullopt;
}

Result PosixFileOps::writeFile(const fs::path& path, std::string_view data, bool durable) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return sysError("open", path, errno);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return sysError("write", path, err);
        }
        done += static_cast<size_t>(n);
    }
    if (durable && ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return sysError("sync", path, err);
    }
    if (::close(fd) != 0) return sysError("close", path, errno);
    return std::nullopt;
}

Result PosixFileOps::createDirs(const fs::path& path) {
    fs::path current;
    for (const fs::path& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st;
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return sysError("mkdir", current, err == EEXIST ? ENOTDIR : err);
    }
    return std::nullopt;
}

Result PosixFileOps::removeAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);  // removes symlinks themselves, never their targets
    if (ec) return Error("remove " + pathToUtf8(path) + ": " + ec.message());
    return std::nullopt;
}

Result PosixFileOps::listPrefixed(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return sysError("open", dir, errno);
    std::vector<fs::path> found;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(dir / name);
    }
    ::closedir(d);
    out = std::move(found);
    return std::nullopt;
}

Result PosixFileOps::replaceFile(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("replace", to, errno);
    return std::nullopt;
}

}  // namespace orvella
