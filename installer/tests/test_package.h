// A small package for tests: a manifest, text, binary files with NUL bytes, nested folders.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "package_tree.h"

namespace orvella::testing {

inline const std::string kTestManifest =
    R"({"manifestVersion": 5, "id": "com.example.panel", "name": "Example 面板", "version": "1.2.3",)"
    R"( "host": {"app": "PS", "minVersion": "25.0.0"}, "main": "index.html"})";

inline std::vector<std::pair<std::string, std::string>> testPackageFiles(const std::string& manifestText = kTestManifest) {
    return {
        {"manifest.json", manifestText},
        {"index.html", "<!doctype html>\n<p>面板</p>\n"},
        {"icons/a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"icons/a@2x.png", std::string(300, '\0') + "tail"},
        {"lib/deep/x.js", "module.exports = 1;\n"},
        {"empty.txt", ""},
    };
}

inline PackageTree testPackage(const std::string& manifestText = kTestManifest) {
    return PackageTree::fromFiles(testPackageFiles(manifestText));
}

// The same files below "plugin/", as the installer embeds them.
inline PackageTree testEmbedded(const std::string& manifestText = kTestManifest) {
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& [path, data] : testPackageFiles(manifestText)) files.emplace_back("plugin/" + path, data);
    return PackageTree::fromFiles(files);
}

}  // namespace orvella::testing
