// Fuzzes the transport-phase decoder: arbitrary bytes, in arbitrary chunks, must
// give plaintext, "need more" or an error, and never read out of bounds.

#include "networking/transport/noise/framing.h"

#include <cstddef>
#include <cstdint>

using namespace networking::transport::noise;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the chunk size, so frame boundaries land anywhere.
    const std::size_t chunk = 1 + data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    CipherKey key;
    key.data()[0] = 1;
    TransportDecoder decoder{CipherState(std::move(key))};
    FrameReader reader;
    while (!rest.empty()) {
        auto in = rest.first(std::min(chunk, rest.size()));
        rest = rest.subspan(in.size());
        auto raw = in;
        while (!raw.empty()) {
            const std::size_t taken = reader.feed(raw);
            raw = raw.subspan(taken);
            if (reader.has_frame()) {
                if (reader.frame().size() > kMaxFrameSize) __builtin_trap();
                reader.release();
            }
        }
        for (;;) {
            auto r = decoder.decode(in);
            if (!r) return 0;
            if (*r && (*r)->size() > kMaxPlaintextPerFrame) __builtin_trap();
            if (!*r && in.empty()) break;
        }
    }
    return 0;
}
