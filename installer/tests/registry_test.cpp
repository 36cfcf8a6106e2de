#include "registry.h"

#include <gtest/gtest.h>

namespace orvella::testing {
namespace {

using nlohmann::json;

std::string serialize(const std::string& jsonText) {
    std::string out;
    Result e = serializeRegistry(json::parse(jsonText), out);
    EXPECT_FALSE(e) << (e ? e->message : "");
    return out;
}

TEST(RegistrySerialisation, Layout) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {R"({})", "{}"},
        {R"({"a": [], "b": {}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
        // Keys sorted by bytes at every level: capitals before small letters, ASCII before UTF-8.
        {R"({"b": 1, "a": {"z": 1, "Z": 2, "é": 3, "e": 4}, "B": [{"y": 1, "x": 2}]})",
         "{\n  \"B\": [\n    {\n      \"x\": 2,\n      \"y\": 1\n    }\n  ],\n  \"a\": {\n    \"Z\": 2,\n"
         "    \"e\": 4,\n    \"z\": 1,\n    \"é\": 3\n  },\n  \"b\": 1\n}"},
        {R"({"v": [true, false, null, "s", [1, [2]]]})",
         "{\n  \"v\": [\n    true,\n    false,\n    null,\n    \"s\",\n    [\n      1,\n      [\n        2\n"
         "      ]\n    ]\n  ]\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(serialize(c.input), c.expected) << c.input;
}

TEST(RegistrySerialisation, StringEscapes) {
    struct Case {
        const char* input;  // a JSON string literal
        const char* expected;
    };
    const Case cases[] = {
        {R"("<b> & </b>")", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
        {"\"\\u2028 \\u2029\"", R"("\u2028 \u2029")"},
        {R"("quote \" backslash \\ slash /")", R"("quote \" backslash \\ slash /")"},
        {R"("\n\r\t \b\f \u0001 \u001f \u007f")", R"("\n\r\t \u0008\u000c \u0001 \u001f )" "\x7f\""},
        // Other characters stay as they are, in UTF-8.
        {R"("中文 é \ud83d\ude00 \u2027 \u202a")", "\"中文 é \xf0\x9f\x98\x80 \xe2\x80\xa7 \xe2\x80\xaa\""},
    };
    for (const Case& c : cases) {
        std::string out = serialize(std::string("{\"k\": ") + c.input + "}");
        EXPECT_EQ(out, std::string("{\n  \"k\": ") + c.expected + "\n}") << c.input;
    }
}

TEST(RegistrySerialisation, ValuesComeBackWithTheSameMeaning) {
    const char* cases[] = {
        R"({"n": [0, -1, 9007199254740993, 18446744073709551615, -9223372036854775808]})",
        R"({"f": [0.1, -2.5e-7, 1e300, 1.7976931348623157e308, 5e-324, 123456.789, 3.0]})",
        R"({"neg": -0.0, "e": 1E+2, "tiny": 2.2250738585072014e-308})",
        R"({"s": ["<>&", "\u2028\u2029", "\u0000", "\ud83d\ude00", "\\\"/"], "o": {"a": {"b": {"c": {}}}}})",
    };
    for (const char* text : cases) {
        json in = json::parse(text, nullptr, false);
        if (in.is_discarded()) continue;
        std::string out;
        ASSERT_FALSE(serializeRegistry(in, out));
        json back = json::parse(out);
        EXPECT_EQ(back, in) << text << "\n->\n" << out;
    }
}

TEST(RegistrySerialisation, RefusesNestingThatWouldExhaustTheStack) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    json v = json::parse(deep);
    std::string out = "untouched";
    Result e = serializeRegistry(v, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(out, "untouched");
}

manifest exampleManifest() {
    manifest m;
    m.ID = "com.example.panel";
    m.Name = "Example";
    m.Version = "1.2.3";
    m.Host.MinVersion = "25.0.0";
    return m;
}

const json kOurEntry = {{"hostMinVersion", "25.0.0"}, {"name", "Example"},
                        {"path", "$localPlugins\\External\\com.example.panel_1.2.3"},
                        {"pluginId", "com.example.panel"}, {"status", "enabled"}, {"type", "uxp"},
                        {"versionString", "1.2.3"}};

TEST(RegistryMerge, OldContentAndWhatBecomesOfIt) {
    struct Case {
        const char* name;
        const char* old;  // nullptr: no readable file
        json expected;
        bool backup;  // the old bytes are kept as PS.json.bak
    };
    const json other = {{"pluginId", "com.example.other"}, {"status", "disabled"}};
    const Case cases[] = {
        {"no file", nullptr, {{"plugins", {kOurEntry}}}, false},
        {"empty object", "{}", {{"plugins", {kOurEntry}}}, false},
        {"others kept in order, ours replaced at the end, other keys kept",
         R"({"zz": {"k": [1]}, "plugins": [{"pluginId": "com.example.panel", "versionString": "0.9"},
             {"pluginId": "com.example.other", "status": "disabled"}, 7, "text",
             {"pluginId": "com.example.panel"}, {"pluginId": 5}, {"name": "no id"}], "aa": null})",
         {{"aa", nullptr}, {"plugins", {other, 7, "text", {{"pluginId", 5}}, {{"name", "no id"}}, kOurEntry}},
          {"zz", {{"k", {1}}}}},
         false},
        {"plugins not an array", R"({"plugins": {"pluginId": "x"}, "keep": true})",
         {{"keep", true}, {"plugins", {kOurEntry}}}, false},
        {"byte-order mark skipped", "\xEF\xBB\xBF{\"plugins\": [{\"pluginId\": \"com.example.other\", \"status\": "
                                    "\"disabled\"}]}",
         {{"plugins", {other, kOurEntry}}}, false},
        {"not JSON", "{\"plugins\": [", {{"plugins", {kOurEntry}}}, true},
        // A GBK name, an overlong form, a UTF-16 surrogate, a cut sequence: each bad byte reads as U+FFFD.
        {"bytes that are not UTF-8",
         "{\"plugins\": [{\"pluginId\": \"com.example.gbk\", \"name\": \"\xC3\xFB \xC0\x80 \xED\xA0\x80 \xE4\xB8\"}]}",
         {{"plugins", {{{"pluginId", "com.example.gbk"},
                        {"name", "\uFFFD\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD\uFFFD"}},
                       kOurEntry}}},
         true},
        // Escapes of half a surrogate pair: each reads as U+FFFD; whole pairs and an escaped
        // backslash before "ud800" are left alone.
        {"lone surrogate escapes",
         R"({"plugins": [{"pluginId": "com.example.other", "name": "a\ud800b \uDC00 \ud800\ud83d\ude00 \\ud800 \"\udbff"}], "k": [1]})",
         {{"k", {1}},
          {"plugins", {{{"pluginId", "com.example.other"},
                        {"name", "a\uFFFDb \uFFFD \uFFFD\U0001F600 \\ud800 \"\uFFFD"}},
                       kOurEntry}}},
         true},
        {"empty file", "", {{"plugins", {kOurEntry}}}, true},
        {"top level an array", R"([{"pluginId": "com.example.other"}])", {{"plugins", {kOurEntry}}}, true},
        {"top level a string", R"("plugins")", {{"plugins", {kOurEntry}}}, true},
    };
    for (const Case& c : cases) {
        std::string old = c.old ? c.old : "";
        RegistryMerge out;
        Result e = mergeRegistry(c.old ? &old : nullptr, exampleManifest(), out);
        ASSERT_FALSE(e) << c.name;
        EXPECT_EQ(json::parse(out.text), c.expected) << c.name;
        EXPECT_EQ(out.backupOld, c.backup) << c.name;
        EXPECT_NE(out.text.substr(0, 3), "\xEF\xBB\xBF") << c.name;
        EXPECT_NE(out.text.back(), '\n') << c.name;
    }
}

TEST(RegistryMerge, EntryIsWrittenExactly) {
    manifest m = exampleManifest();
    m.Host.MinVersion.clear();
    RegistryMerge out;
    ASSERT_FALSE(mergeRegistry(nullptr, m, out));
    EXPECT_EQ(out.text,
              "{\n  \"plugins\": [\n    {\n      \"hostMinVersion\": \"24.2.0\",\n      \"name\": \"Example\",\n"
              "      \"path\": \"$localPlugins\\\\External\\\\com.example.panel_1.2.3\",\n"
              "      \"pluginId\": \"com.example.panel\",\n      \"status\": \"enabled\",\n      \"type\": \"uxp\",\n"
              "      \"versionString\": \"1.2.3\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace orvella::testing
