// Fuzzes the yamux header codec and the frame decoder: arbitrary bytes in arbitrary
// chunks give frames or an error, and every decoded header re-encodes identically.

#include "networking/testing/yamux_frames.h"
#include "networking/transport/yamux/frame.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace networking::transport::yamux;
using networking::testing::YamuxFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= kHeaderSize) {
        auto h = decode_header(std::span<const std::uint8_t, kHeaderSize>(data, kHeaderSize));
        if (h && std::memcmp(encode_header(*h).data(), data, kHeaderSize) != 0) __builtin_trap();
    }
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] * 16;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    networking::testing::YamuxFrameReader decoder;
    while (!rest.empty()) {
        auto in = rest.first(std::min(chunk, rest.size()));
        rest = rest.subspan(in.size());
        while (!in.empty()) {
            auto frame = decoder.decode(in);
            if (!frame) return 0;
            if (*frame) {
                const YamuxFrame& f = **frame;
                if (f.header.type == FrameType::data && f.body.size() != f.header.length)
                    __builtin_trap();
                if (f.header.type != FrameType::data && !f.body.empty()) __builtin_trap();
            }
        }
    }
    return 0;
}
