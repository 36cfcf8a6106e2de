// The four fields the installer reads from the package's manifest.json.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace orvella {

struct manifestHost {
    std::string MinVersion;  // "minVersion"
};

struct manifest {
    std::string ID;       // "id"
    std::string Name;     // "name"
    std::string Version;  // "version"
    manifestHost Host;    // "host"
};

// Absent keys (and null values) leave their fields empty; any other key is ignored.
// Text that is not JSON, a top level that is not an object, or one of the four
// fields holding something other than a string is an error.
Result parseManifest(std::string_view text, manifest& out);

}  // namespace orvella
