#pragma once
// Test support for the socket-free yamux core: the frames it has queued for the wire.

#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/session_core.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace networking::transport::yamux::testing {

// Takes everything the core wants to send and decodes it into frames.
inline std::vector<Frame> drain(SessionCore& core) {
    std::vector<std::uint8_t> out;
    core.take_output(out);
    FrameDecoder dec;
    std::vector<Frame> frames;
    std::span<const std::uint8_t> in(out);
    while (!in.empty()) {
        auto r = dec.decode(in);
        EXPECT_TRUE(r);
        if (!r) break;
        if (*r) frames.push_back(std::move(**r));
    }
    return frames;
}

}  // namespace networking::transport::yamux::testing
