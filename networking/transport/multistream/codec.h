#pragma once
// multistream-select 1.0 framing: uvarint(length) || text || '\n', the length counting
// the newline. Pure functions over byte spans; the negotiation lives in negotiate.h.

#include "networking/util/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::transport::multistream {

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";

// Protocol names are tens of bytes. A peer's line longer than this is refused before we
// buffer it (standard stacks allow up to 16383; nothing legitimate comes close).
inline constexpr std::size_t kMaxMessageLength = 1024;
// rust caps the length prefix at two varint bytes.
inline constexpr std::size_t kMaxLengthPrefixBytes = 2;

// Appends one framed message carrying `text` (the newline is added here).
void append_message(std::vector<std::uint8_t>& out, std::string_view text);

enum class ParseStatus { complete, need_more, error };

struct ParsedMessage {
    ParseStatus status = ParseStatus::need_more;
    std::string_view text;     // without the newline; points into the input
    std::size_t consumed = 0;  // bytes of the input this message took
    std::string error;
};

// Parses the first message at the front of `in`.
ParsedMessage parse_message(std::span<const std::uint8_t> in,
                            std::size_t max_length = kMaxMessageLength);

// The body of an `ls` answer: for each protocol uvarint(len+1) || name || '\n', then '\n'.
std::string encode_protocol_list(std::span<const std::string> protocols);

}  // namespace networking::transport::multistream
