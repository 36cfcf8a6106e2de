#include "text.h"

#include <gtest/gtest.h>

namespace orvella {
namespace {

TEST(Text, TrimSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\r\n  Failed to install, status = -251 \r\n", "Failed to install, status = -251"},
        {"\xe3\x80\x80全角\xe3\x80\x80", "全角"},                 // U+3000
        {"\xef\xbb\xbf" "bom\xc2\xa0", "bom"},                   // U+FEFF, U+00A0
        {"a \xe2\x80\xa8 b\xe2\x80\xa9", "a \xe2\x80\xa8 b"},   // inner spaces stay
        {"\xe4\xb8\x80", "\xe4\xb8\x80"},                       // a character ending in 0x80 is not a space
    };
    for (auto [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

TEST(Text, ContainsIgnoreCaseOnlyFoldsAscii) {
    EXPECT_TRUE(containsIgnoreCase("Installation Successful", "success"));
    EXPECT_TRUE(containsIgnoreCase("PHOTOSHOP.EXE 4242", "photoshop.exe"));
    EXPECT_FALSE(containsIgnoreCase("Succes", "success"));
    EXPECT_FALSE(containsIgnoreCase("Photoshop.exe", "photoshop.exe2"));
}

}  // namespace
}  // namespace orvella
