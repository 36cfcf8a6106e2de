#include "manifest.h"

#include <nlohmann/json.hpp>

namespace orvella {

namespace {

Result takeString(const nlohmann::json& obj, const char* key, const char* where, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        return Error(std::string("manifest.json: \"") + where + "\" is " + it->type_name() + ", not a string");
    }
    out = it->get<std::string>();
    return std::nullopt;
}

}  // namespace

Result parseManifest(std::string_view text, manifest& out) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return Error(std::string("manifest.json: ") + e.what());
    }
    if (!doc.is_object()) return Error(std::string("manifest.json: the top level is ") + doc.type_name() + ", not an object");
    manifest m;
    if (Result e = takeString(doc, "id", "id", m.ID)) return e;
    if (Result e = takeString(doc, "name", "name", m.Name)) return e;
    if (Result e = takeString(doc, "version", "version", m.Version)) return e;
    auto host = doc.find("host");
    if (host != doc.end() && !host->is_null()) {
        if (!host->is_object()) return Error(std::string("manifest.json: \"host\" is ") + host->type_name() + ", not an object");
        if (Result e = takeString(*host, "minVersion", "host.minVersion", m.Host.MinVersion)) return e;
    }
    out = std::move(m);
    return std::nullopt;
}

}  // namespace orvella
