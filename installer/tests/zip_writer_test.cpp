#include "zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "fake_system.h"
#include "file_ops_posix.h"

namespace orvella::testing {
namespace {

using nlohmann::json;

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The archive as an independent reader sees it.
json readBack(const fs::path& archive) {
    std::string cmd = std::string(ORVELLA_PYTHON) + " " + ORVELLA_READ_ZIP + " '" + archive.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return json();
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "reader failed on " << archive;
    return json::parse(out, nullptr, false);
}

std::string pseudoRandom(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Text like a script's: each compression level packs it differently, so only the
// level the archive is made with reproduces its stored bytes.
std::string scriptLikeText() {
    std::string s;
    for (int i = 0; i < 3000; ++i) {
        s += "line " + std::to_string(i) + " of the panel script, with words " + std::to_string(i * 7 % 13) + "\n";
    }
    return s;
}

TEST(ZipWriter, ArchiveLayoutReadBackIndependently) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"manifest.json", "{\"id\": \"x\"}\n"},
        {"icons/panel@2x.png", pseudoRandom(70000)},  // does not compress: stored bigger than it is
        {"empty.txt", ""},
        {"main.js", std::string(200000, 'a') + "end"},
        {"script.js", scriptLikeText()},
        {"图标/说明.txt", "中文名字"},
        {"z~.txt", "tilde"},
    };
    PackageTree tree = PackageTree::fromFiles(files);
    TempDir d;
    PosixFileOps ops;
    fs::path archive = d / "out.ccx";
    ASSERT_FALSE(writeZip(ops, tree, archive));
    json z = readBack(archive);
    ASSERT_TRUE(z.is_object());

    // Walk order, files only.
    std::vector<std::string> expectedOrder = {"empty.txt", "icons/panel@2x.png", "main.js", "manifest.json",
                                              "script.js", "z~.txt",
                                              "图标/说明.txt"};
    ASSERT_EQ(z["entries"].size(), expectedOrder.size());
    uint32_t next = 0;
    for (size_t i = 0; i < expectedOrder.size(); ++i) {
        const json& e = z["entries"][i];
        const std::string& name = expectedOrder[i];
        SCOPED_TRACE(name);
        bool nonAscii = name == "图标/说明.txt";
        EXPECT_EQ(e["name_hex"], hex(name));
        EXPECT_EQ(e["offset"], next) << "entries are back to back";
        const json& c = e["central"];
        const json& l = e["local"];
        const json& dd = e["descriptor"];
        EXPECT_EQ(c["made_by"], 20) << "2.0, MS-DOS";
        EXPECT_EQ(c["needed"], 20);
        EXPECT_EQ(l["needed"], 20);
        EXPECT_EQ(c["flags"], nonAscii ? 0x0808 : 0x0008);
        EXPECT_EQ(l["flags"], c["flags"]);
        EXPECT_EQ(c["method"], 8);
        EXPECT_EQ(l["method"], 8);
        for (const char* k : {"time", "date"}) {
            EXPECT_EQ(c[k], 0) << k;
            EXPECT_EQ(l[k], 0) << k;
        }
        EXPECT_EQ(l["crc"], 0);
        EXPECT_EQ(l["compressed"], 0);
        EXPECT_EQ(l["size"], 0);
        EXPECT_EQ(l["extra_length"], 0);
        EXPECT_EQ(c["extra_length"], 0);
        EXPECT_EQ(c["comment_length"], 0);
        EXPECT_EQ(c["internal"], 0);
        EXPECT_EQ(c["external"], 0);
        EXPECT_EQ(l["name_hex"], hex(name));
        EXPECT_EQ(dd["signature"], 0x08074b50);
        EXPECT_EQ(dd["crc"], c["crc"]);
        EXPECT_EQ(dd["compressed"], c["compressed"]);
        EXPECT_EQ(dd["size"], c["size"]);
        const json& levels = e["levels"];
        EXPECT_NE(std::find(levels.begin(), levels.end(), 5), levels.end()) << "deflated at level 5: " << levels;
        if (name == "script.js") {
            EXPECT_EQ(levels, json::array({5}));
        }
        next = dd["end"];
    }
    EXPECT_EQ(z["end"]["cd_offset"], next) << "central directory right after the last entry";
    EXPECT_EQ(z["end"]["entries"], expectedOrder.size());
    EXPECT_EQ(z["end"]["comment_length"], 0);
    EXPECT_EQ(z["end"]["trailing"], 0);

    json expectedContents = json::object();
    for (auto& [name, data] : files) expectedContents[hex(name)] = hex(data);
    EXPECT_EQ(z["contents"], expectedContents);
}

TEST(ZipWriter, SameTreeSameBytes) {
    PackageTree tree = PackageTree::fromFiles({{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
    TempDir d;
    PosixFileOps ops;
    ASSERT_FALSE(writeZip(ops, tree, d / "1.ccx"));
    writeBytes(d / "2.ccx", std::string(100000, 'x'));  // an older, longer file is truncated
    ASSERT_FALSE(writeZip(ops, tree, d / "2.ccx"));
    EXPECT_EQ(readBytes(d / "1.ccx"), readBytes(d / "2.ccx"));
}

TEST(ZipWriter, UncreatableFileIsAnError) {
    TempDir d;
    PosixFileOps ops;
    Result e = writeZip(ops, PackageTree::fromFiles({{"a", "b"}}), d / "missing/folder/out.ccx");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message.rfind("open ", 0), 0u) << e->message;
}

}  // namespace
}  // namespace orvella::testing
