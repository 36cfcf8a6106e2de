// Small text helpers shared by the portable code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvella {

// ASCII lower-casing: the words we look for ("success", "photoshop.exe") are ASCII,
// and bytes of other scripts must pass through untouched.
std::string asciiLower(std::string_view s);

bool containsIgnoreCase(std::string_view haystack, std::string_view needle);

// Trims ASCII white space and the Unicode spaces a console program may print.
std::string trimSpace(std::string_view s);

// Paths are UTF-8 inside the program; std::filesystem converts to UTF-16 on Windows.
std::filesystem::path pathFromUtf8(std::string_view s);
std::string pathToUtf8(const std::filesystem::path& p);

}  // namespace orvella
