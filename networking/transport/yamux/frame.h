#pragma once
// yamux framing: a 12-byte big-endian header (version, type, flags, stream id,
// length), followed by `length` payload bytes for Data frames only.

#include "networking/util/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace networking::transport::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
// Largest Data payload a FrameDecoder accepts in one frame unless told otherwise: it
// bounds what a single header can make a collecting reader allocate (rust refuses the
// same). The session does not collect bodies: they stream into the stream's buffer,
// bounded by its receive window, which is checked on the header. (js-yamux sends a whole write
// as one frame when the window allows, so a grown window sees frames beyond 1 MiB.)
inline constexpr std::uint32_t kMaxFrameBody = 1024 * 1024;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flags {
inline constexpr std::uint16_t syn = 0x1;
inline constexpr std::uint16_t ack = 0x2;
inline constexpr std::uint16_t fin = 0x4;
inline constexpr std::uint16_t rst = 0x8;
}  // namespace flags

enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

using StreamId = std::uint32_t;

struct Header {
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    StreamId stream_id = 0;
    // Data: payload length; WindowUpdate: credit delta; Ping: opaque value;
    // GoAway: error code.
    std::uint32_t length = 0;

    bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
    bool operator==(const Header&) const = default;
};

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& header);
// Fails on a version other than 0 or an unknown type.
Result<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

// One step of cutting a byte stream into frames: a complete header, or the next
// piece of a Data frame's body (a view into the input, so bodies are never buffered
// here). `frame_end` says the frame is complete with this step: at once for frames
// without a body, with the last body piece otherwise.
struct FrameStep {
    Header header;
    std::span<const std::uint8_t> body;  // empty on the header step
    bool is_header = true;
    bool frame_end = true;
};

// Cuts a byte stream into frames. Holds at most one partial header; bodies pass
// through as views.
class FrameDecoder {
  public:
    // `max_body`: the largest Data payload accepted; a larger one is an error.
    explicit FrameDecoder(std::uint32_t max_body = kMaxFrameBody) : max_body_(max_body) {}

    // Consumes bytes from the front of `input`; yields the next step, nothing when
    // more bytes are needed, or an error for a malformed header (after which the
    // connection cannot be resynchronised).
    Result<std::optional<FrameStep>> next(std::span<const std::uint8_t>& input);
    bool mid_frame() const { return header_len_ > 0 || header_.has_value(); }

  private:
    std::array<std::uint8_t, kHeaderSize> header_buf_{};
    std::size_t header_len_ = 0;
    std::optional<Header> header_;  // a Data frame whose body is still coming
    std::size_t body_left_ = 0;
    std::uint32_t max_body_;
    bool failed_ = false;
};

}  // namespace networking::transport::yamux
