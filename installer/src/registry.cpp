#include "registry.h"

#include <cstdio>

namespace orvella {

namespace {

// Far beyond any real registry; keeps a hostile file from exhausting the stack.
constexpr int kMaxDepth = 1000;

void writeString(const std::string& s, std::string& out) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': case '>': case '&':
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
                break;
            default:
                if (c < 0x20) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    // Line and paragraph separators end a line in script engines that embed this text.
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void indent(int depth, std::string& out) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

Result writeValue(const nlohmann::json& v, int depth, std::string& out) {
    if (depth > kMaxDepth) return Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) { out += "{}"; return std::nullopt; }
            out += '{';
            bool first = true;
            // nlohmann's default object is a std::map: keys already come in byte order.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                indent(depth + 1, out);
                writeString(it.key(), out);
                out += ": ";
                if (Result e = writeValue(it.value(), depth + 1, out)) return e;
            }
            indent(depth, out);
            out += '}';
            return std::nullopt;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) { out += "[]"; return std::nullopt; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                indent(depth + 1, out);
                if (Result e = writeValue(item, depth + 1, out)) return e;
            }
            indent(depth, out);
            out += ']';
            return std::nullopt;
        }
        case nlohmann::json::value_t::string:
            writeString(v.get_ref<const std::string&>(), out);
            return std::nullopt;
        case nlohmann::json::value_t::discarded:
        case nlohmann::json::value_t::binary:
            return Error("json: unsupported value");
        default:
            // null, booleans and numbers: nlohmann writes the shortest text that reads back
            // to the same value (integers exactly, doubles round-trip).
            out += v.dump();
            return std::nullopt;
    }
}

// Other tools write PS.json in the machine's code page now and then (a GBK plug-in name on
// a Chinese system). Each byte that is not part of valid UTF-8 becomes U+FFFD, so the rest
// of the file, and every other plug-in's entry, can still be read.
std::string replaceInvalidUtf8(std::string_view s, bool& changed) {
    std::string out;
    out.reserve(s.size());
    changed = false;
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = at(i);
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char b = at(i + k);
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            changed = true;
            ++i;
        }
    }
    return out;
}

// The same tolerance for escapes: "\ud800" without its partner is no character at all, and
// the JSON reader refuses the whole file for it. Each lone surrogate escape inside a string
// becomes "\ufffd" instead, as a bad byte does above.
std::string replaceLoneSurrogates(std::string_view s, bool& changed) {
    auto unitAt = [&](size_t i, unsigned& unit) {
        if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
        unit = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
            char c = s[k];
            unsigned v;
            if (c >= '0' && c <= '9') v = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v = unsigned(c - 'A' + 10);
            else return false;
            unit = unit * 16 + v;
        }
        return true;
    };
    std::string out;
    out.reserve(s.size());
    bool inString = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++i;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        unsigned unit = 0, next = 0;
        if (!unitAt(i, unit)) {
            // Any other escape: keep it and the character it guards.
            out.append(s.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && unitAt(i + 6, next) && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            changed = true;
            i += 6;
        } else {
            out.append(s.substr(i, 6));
            i += 6;
        }
    }
    return out;
}

}  // namespace

Result serializeRegistry(const nlohmann::json& value, std::string& out) {
    std::string text;
    if (Result e = writeValue(value, 0, text)) return e;
    out = std::move(text);
    return std::nullopt;
}

Result mergeRegistry(const std::string* oldText, const manifest& m, RegistryMerge& out) {
    nlohmann::json doc = nlohmann::json::object();
    bool backup = false;
    if (oldText) {
        std::string_view text(*oldText);
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        bool repaired = false;
        std::string clean = replaceLoneSurrogates(replaceInvalidUtf8(text, repaired), repaired);
        nlohmann::json parsed = nlohmann::json::parse(clean.begin(), clean.end(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            doc = std::move(parsed);
            // Strings were changed on the way in: the original bytes are kept beside the file.
            backup = repaired;
        } else {
            backup = true;
        }
    }

    nlohmann::json plugins = nlohmann::json::array();
    auto current = doc.find("plugins");
    if (current != doc.end() && current->is_array()) {
        for (auto& item : *current) {
            bool ours = false;
            if (item.is_object()) {
                auto id = item.find("pluginId");
                ours = id != item.end() && id->is_string() && id->get_ref<const std::string&>() == m.ID;
            }
            if (!ours) plugins.push_back(std::move(item));
        }
    }
    plugins.push_back({
        {"hostMinVersion", m.Host.MinVersion.empty() ? std::string("24.2.0") : m.Host.MinVersion},
        {"name", m.Name},
        {"path", "$localPlugins\\External\\" + m.ID + "_" + m.Version},
        {"pluginId", m.ID},
        {"status", "enabled"},
        {"type", "uxp"},
        {"versionString", m.Version},
    });
    doc["plugins"] = std::move(plugins);

    RegistryMerge merged;
    if (Result e = serializeRegistry(doc, merged.text)) return e;
    merged.backupOld = backup;
    out = std::move(merged);
    return std::nullopt;
}

}  // namespace orvella
