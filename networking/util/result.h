#pragma once
// Fallible operations return Result<T>: the value, or an Error with an owned,
// user-visible message and a kind that callers branch on (the message is for people;
// code never compares it). Expected outcomes are values; nothing here throws.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace networking {

// What sort of failure an Error reports.
enum class ErrorKind {
    other,          // none of the below
    timeout,        // a deadline passed first
    unsupported,    // an address, protocol or version this side or the peer does not speak
    refused,        // the peer turned the connection down
    protocol,       // the peer broke the wire format or a handshake rule
    io,             // the operating system failed a socket or file operation
    closed,         // the stream, session or service closed (either side) before the end
    invalid_input,  // the caller's arguments were unusable
};

inline const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::other:
            return "other";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::unsupported:
            return "unsupported";
        case ErrorKind::refused:
            return "refused";
        case ErrorKind::protocol:
            return "protocol";
        case ErrorKind::io:
            return "io";
        case ErrorKind::closed:
            return "closed";
        case ErrorKind::invalid_input:
            return "invalid_input";
    }
    return "other";
}

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;

    explicit Error(std::string text) : message(std::move(text)) {}
    Error(ErrorKind k, std::string text) : message(std::move(text)), kind(k) {}
    const std::string& display() const { return message; }
    // The same failure seen from a wider context: "<context>: <message>", kind kept.
    Error within(std::string_view context) const {
        return Error(kind, std::string(context) + ": " + message);
    }
    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}

// Passes a failure on from a wider context, its kind kept (see Error::within).
inline std::unexpected<Error> fail(const Error& cause, std::string_view context) {
    return std::unexpected<Error>(cause.within(context));
}

}  // namespace networking
