#pragma once
// Fallible operations return Result<T>: the value, or an Error with an owned,
// user-visible message. Expected outcomes are values; nothing here throws.

#include <expected>
#include <string>
#include <utility>

namespace networking {

struct Error {
    std::string message;

    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& display() const { return message; }
    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace networking
