// The package tree carried inside the installer: a read-only set of files with
// forward-slash relative paths. Folders are implied by the file paths.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace orvella {

class PackageTree {
public:
    // Called for every entry of a walk; "." is the root. Returning an error stops the walk.
    using Visitor = std::function<Result(const std::string& path, bool isDir)>;

    PackageTree() = default;

    // Files whose bytes live elsewhere for the program's whole life (the generated data).
    static PackageTree fromStatic(const std::vector<std::pair<std::string, std::string_view>>& files);
    // Files whose bytes the tree keeps itself (tests, tools).
    static PackageTree fromFiles(const std::vector<std::pair<std::string, std::string>>& files);
    // The tree compiled into this program.
    static const PackageTree& embedded();

    // The folder `dir` as a tree of its own.
    Result sub(const std::string& dir, PackageTree& out) const;
    Result read(const std::string& path, std::string& out) const;
    // Depth first from the root, each folder's entries in byte order of their names.
    Result walk(const Visitor& visit) const;

private:
    void add(const std::string& path, std::string_view data);
    Result walkDir(const std::string& dir, const Visitor& visit) const;

    std::map<std::string, std::string_view> files_;
    std::map<std::string, std::vector<std::string>> children_;  // folder -> entry names; "." is the root
    std::shared_ptr<std::vector<std::unique_ptr<std::string>>> storage_;
};

}  // namespace orvella
