// File operations on POSIX systems: the build-time archive tool and the unit tests use
// them, so the portable install code runs against real folders on Linux.
#pragma once

#include "file_ops.h"

namespace orvella {

class PosixFileOps : public virtual FileOps {
public:
    Result fileInfo(const fs::path& path) override;
    Result readFile(const fs::path& path, std::string& out) override;
    Result writeFile(const fs::path& path, std::string_view data, bool durable = false) override;
    Result createDirs(const fs::path& path) override;
    Result removeAll(const fs::path& path) override;
    Result listPrefixed(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& out) override;
    Result replaceFile(const fs::path& from, const fs::path& to) override;
};

}  // namespace orvella
