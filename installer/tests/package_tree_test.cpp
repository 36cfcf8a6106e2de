#include "package_tree.h"

#include <gtest/gtest.h>

#include "fake_system.h"

namespace orvella::testing {
namespace {

std::vector<std::string> walkOrder(const PackageTree& t) {
    std::vector<std::string> seen;
    t.walk([&](const std::string& p, bool isDir) -> Result {
        seen.push_back(p + (isDir ? "/" : ""));
        return std::nullopt;
    });
    return seen;
}

TEST(PackageTree, WalksDepthFirstWithEachFolderInByteOrder) {
    // "a-c" sorts before "a/b" as a whole path, but a folder's contents come right
    // after the folder: the walk goes by name within each folder.
    PackageTree t = PackageTree::fromFiles({{"b.txt", "1"}, {"a-c", "2"}, {"a/b", "3"}, {"B", "4"}, {"a/A/z", "5"},
                                            {"\xc3\xa9.txt", "6"}});
    EXPECT_EQ(walkOrder(t), (std::vector<std::string>{"./", "B", "a/", "a/A/", "a/A/z", "a/b", "a-c", "b.txt",
                                                      "\xc3\xa9.txt"}));
}

TEST(PackageTree, ShippedNamesWalkInTheArchiveOrder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* n : {"manifest.json", "main.js", "index.html", "icons/plugin@2x.png", "icons/plugin@1x.png",
                          "icons/plugin.png", "icons/panel@2x.png", "icons/panel@1x.png", "icons/panel.png",
                          "config.js", "boot.js"})
        files.emplace_back(n, n);
    EXPECT_EQ(walkOrder(PackageTree::fromFiles(files)),
              (std::vector<std::string>{"./", "boot.js", "config.js", "icons/", "icons/panel.png", "icons/panel@1x.png",
                                        "icons/panel@2x.png", "icons/plugin.png", "icons/plugin@1x.png",
                                        "icons/plugin@2x.png", "index.html", "main.js", "manifest.json"}));
}

TEST(PackageTree, SubTreeReadsAndErrors) {
    PackageTree t = PackageTree::fromFiles({{"plugin/x/y.txt", std::string("a\0b", 3)}, {"other.txt", "o"}});
    PackageTree sub;
    ASSERT_FALSE(t.sub("plugin", sub));
    std::string data;
    ASSERT_FALSE(sub.read("x/y.txt", data));
    EXPECT_EQ(data, std::string("a\0b", 3));
    EXPECT_EQ(walkOrder(sub), (std::vector<std::string>{"./", "x/", "x/y.txt"}));

    Result missing = sub.read("other.txt", data);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message, "open other.txt: file does not exist");
    ASSERT_TRUE(t.sub("nothing", sub));
    ASSERT_TRUE(t.sub("other.txt", sub)) << "a file is not a folder";
    EXPECT_TRUE(t.read("plugin/x", data)) << "a folder cannot be read as a file";
}

TEST(PackageTree, WalkStopsAtTheFirstError) {
    PackageTree t = PackageTree::fromFiles({{"a", ""}, {"b", ""}, {"c", ""}});
    std::vector<std::string> seen;
    Result e = t.walk([&](const std::string& p, bool) -> Result {
        seen.push_back(p);
        if (p == "b") return Error("stop");
        return std::nullopt;
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "stop");
    EXPECT_EQ(seen, (std::vector<std::string>{".", "a", "b"}));
}

TEST(PackageTree, EmbeddedTreeIsTheStagedPackageByteForByte) {
    PackageTree plugin;
    ASSERT_FALSE(PackageTree::embedded().sub("plugin", plugin));
    std::map<std::string, std::string> embedded;
    plugin.walk([&](const std::string& p, bool isDir) -> Result {
        if (!isDir) plugin.read(p, embedded[p]);
        return std::nullopt;
    });
    EXPECT_EQ(embedded, filesBelow(ORVELLA_PACKAGE_DIR));
}

}  // namespace
}  // namespace orvella::testing
