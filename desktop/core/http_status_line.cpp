#include "desktop/core/http_status_line.h"

namespace tavix::desktop {

namespace {
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
}  // namespace

std::expected<int, StatusLineError> parseStatusLine(std::string_view received) {
    const std::size_t end = received.substr(0, kMaxStatusLineBytes).find("\r\n");
    if (end == std::string_view::npos) {
        if (received.size() >= kMaxStatusLineBytes)
            return std::unexpected(StatusLineError::tooLong);
        return std::unexpected(StatusLineError::incomplete);
    }
    const std::string_view line = received.substr(0, end);
    // "HTTP/1." digit SP three digits, then SP and a reason or nothing.
    constexpr std::string_view kVersion = "HTTP/1.";
    if (line.size() < 12 || line.substr(0, kVersion.size()) != kVersion || !isDigit(line[7]) ||
        line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
        (line.size() > 12 && line[12] != ' ')) {
        return std::unexpected(StatusLineError::malformed);
    }
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

}  // namespace tavix::desktop
