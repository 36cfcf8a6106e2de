// Errors travel as values: none means success. Only the entry shows them to the user.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvella {

struct Error {
    std::string message;                 // the full text, cause included
    std::shared_ptr<const Error> cause;  // the wrapped error, when this one wraps another

    explicit Error(std::string text) : message(std::move(text)) {}
};

using Result = std::optional<Error>;

// Prefixes a context text to an error while keeping the original reachable.
inline Error wrapError(const std::string& context, const Error& cause) {
    Error e(context + cause.message);
    e.cause = std::make_shared<const Error>(cause);
    return e;
}

}  // namespace orvella
