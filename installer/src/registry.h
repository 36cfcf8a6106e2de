// Photoshop's UXP plug-in registry (PS.json): merging our entry into the old text and
// writing the whole object back. Pure functions of text; the file work is in manual_install.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "manifest.h"

namespace orvella {

struct RegistryMerge {
    std::string text;          // the new file content
    bool backupOld = false;  // the old text cannot come back as it was: keep a copy of it
};

// `oldText` is null when there is no readable old file. A leading UTF-8 byte-order
// mark is skipped; the result never carries one. Bytes that are not UTF-8 are read as
// U+FFFD, and so are escapes of half a surrogate pair, so the other entries survive (and
// the old text counts as not usable as is).
Result mergeRegistry(const std::string* oldText, const manifest& m, RegistryMerge& out);

// Two-space indent, keys in byte order at every level, no final newline, and
// <, >, &, U+2028 and U+2029 inside strings written as \u escapes.
Result serializeRegistry(const nlohmann::json& value, std::string& out);

}  // namespace orvella
