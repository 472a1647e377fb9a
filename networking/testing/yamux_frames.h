#pragma once
// Test support for yamux: whole frames cut from a byte stream with their bodies
// collected, as tests and fuzz targets check them (the session itself never collects a
// body).

#include "networking/transport/yamux/frame.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace networking::testing {

// One frame: its header and, for a Data frame, the whole body.
struct YamuxFrame {
    transport::yamux::Header header;
    std::vector<std::uint8_t> body;
};

// Cuts a byte stream into whole frames, bodies collected up to `max_body` (a larger Data
// frame is an error, as is any malformed header; the reader stays failed after one).
class YamuxFrameReader {
  public:
    explicit YamuxFrameReader(std::uint32_t max_body = transport::yamux::kMaxFrameBody)
        : decoder_(max_body) {}

    // Consumes bytes from the front of `input`; yields the next whole frame, or nothing
    // when more bytes are needed.
    Result<std::optional<YamuxFrame>> decode(std::span<const std::uint8_t>& input) {
        for (;;) {
            auto step = decoder_.next(input);
            if (!step) return std::unexpected(step.error());
            if (!*step) return std::optional<YamuxFrame>();
            if ((*step)->is_header) collected_.clear();
            collected_.insert(collected_.end(), (*step)->body.begin(), (*step)->body.end());
            if ((*step)->frame_end) {
                YamuxFrame frame{(*step)->header, std::exchange(collected_, {})};
                return std::optional<YamuxFrame>(std::move(frame));
            }
        }
    }
    bool mid_frame() const { return decoder_.mid_frame(); }

  private:
    transport::yamux::FrameDecoder decoder_;
    std::vector<std::uint8_t> collected_;
};

}  // namespace networking::testing
