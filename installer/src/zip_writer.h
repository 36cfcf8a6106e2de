// The .ccx archive: a ZIP file whose exact layout is part of the product. Every entry
// is deflated and written in streaming form (data descriptor after the data), with no
// times, no extra fields and no file attributes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_ops.h"
#include "package_tree.h"

namespace orvella {

class ZipWriter {
public:
    explicit ZipWriter(std::string& out) : out_(out) {}

    // Appends one deflated entry named `name` (forward slashes) holding `data`.
    Result add(const std::string& name, std::string_view data);
    // Writes the central directory and the end record.
    Result finish();

private:
    struct Central {
        std::string name;
        uint16_t flags;
        uint32_t crc, compressedSize, size, offset;
    };
    std::string& out_;
    std::vector<Central> central_;
};

// Writes every file of `tree` into a new archive at `path`, in walk order.
Result writeZip(FileOps& files, const PackageTree& tree, const std::filesystem::path& path);

}  // namespace orvella
