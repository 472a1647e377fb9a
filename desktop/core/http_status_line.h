#pragma once
// The first line of an HTTP/1.x answer ("HTTP/1.1 204 No Content"): the only part of
// the dashboard's answer the readiness probe looks at. Pure and bounded: the bytes come
// from whatever listens on the dashboard's port.

#include <cstddef>
#include <expected>
#include <string_view>

namespace tavix::desktop {

// A status line is a dozen bytes plus a short reason; anything longer is not a
// dashboard we know, and the probe reads no more than this before giving up.
inline constexpr std::size_t kMaxStatusLineBytes = 256;

enum class StatusLineError { incomplete, tooLong, malformed };

// Looks for the status line at the start of `received` (the bytes so far). `incomplete`
// while no line end has arrived within the bound; the status code once it has.
std::expected<int, StatusLineError> parseStatusLine(std::string_view received);

}  // namespace tavix::desktop
