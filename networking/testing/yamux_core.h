#pragma once
// Test support for the socket-free yamux core: the frames it has queued for the wire.

#include "networking/testing/yamux_frames.h"
#include "networking/transport/yamux/session_core.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

namespace networking::testing {

// Takes everything the core wants to send and decodes it into frames.
inline std::vector<YamuxFrame> drain(transport::yamux::SessionCore& core) {
    std::vector<std::uint8_t> out;
    core.take_output(out);
    YamuxFrameReader reader;
    std::vector<YamuxFrame> frames;
    std::span<const std::uint8_t> in(out);
    while (!in.empty()) {
        auto r = reader.decode(in);
        EXPECT_TRUE(r);
        if (!r) break;
        if (*r) frames.push_back(std::move(**r));
    }
    return frames;
}

}  // namespace networking::testing
