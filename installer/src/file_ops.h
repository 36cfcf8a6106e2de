// File-system operations the install paths need. Each failure comes back with the
// platform's usual text: the operation, the path and the system's message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace orvella {

namespace fs = std::filesystem;

class FileOps {
public:
    virtual ~FileOps() = default;

    // Succeeds when something exists at path (file information can be read).
    virtual Result fileInfo(const fs::path& path) = 0;
    virtual Result readFile(const fs::path& path, std::string& out) = 0;
    // Creates or truncates an ordinary writable file and writes data whole. With
    // `durable` the bytes reach the disk before this returns.
    virtual Result writeFile(const fs::path& path, std::string_view data, bool durable = false) = 0;
    // Creates a folder and every missing parent; an existing folder is fine.
    virtual Result createDirs(const fs::path& path) = 0;
    // Removes a file or a folder with everything below it. Links are removed, never followed.
    virtual Result removeAll(const fs::path& path) = 0;
    // Entries of `dir` whose names start with `prefix` (the wildcard pattern prefix + "*").
    virtual Result listPrefixed(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& out) = 0;
    // Moves `from` over `to` in one step, replacing `to` when it exists.
    virtual Result replaceFile(const fs::path& from, const fs::path& to) = 0;
};

}  // namespace orvella
