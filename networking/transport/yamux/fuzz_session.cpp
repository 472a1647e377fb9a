// Fuzzes the session state machine: the input is a script of peer bytes and local
// stream operations. Whatever the peer sends, the session must answer with
// well-formed frames, keep its bounds, and never crash.

#include "networking/testing/yamux_frames.h"
#include "networking/transport/yamux/frame.h"
#include "networking/transport/yamux/session_core.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace networking::transport::yamux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    SessionCore core((data[0] & 1) != 0);
    std::span<const std::uint8_t> in(data + 1, size - 1);
    // Reads and writes take up to 255 * 300 bytes at a time.
    std::vector<std::uint8_t> out, scratch(256 * 300);
    std::vector<StreamId> ids;
    networking::testing::YamuxFrameReader check;  // everything we send must parse

    while (!in.empty()) {
        const std::uint8_t op = in[0];
        in = in.subspan(1);
        const std::size_t arg = in.empty() ? 0 : in[0];
        const StreamId id = ids.empty() ? 1 : ids[arg % ids.size()];
        switch (op % 8) {
            case 0:
            case 1: {  // peer bytes: the next `arg * 8` bytes of input
                const std::size_t n = std::min(in.size(), arg * 8 + 1);
                (void)core.on_bytes(in.first(n));
                in = in.subspan(n);
                continue;
            }
            case 2:
                if (auto r = core.open_stream(); r && *r) ids.push_back(**r);
                break;
            case 3:
                while (auto inbound = core.pop_inbound()) ids.push_back(*inbound);
                break;
            case 4:
                (void)core.read(id, std::span(scratch).first(arg * 300));
                break;
            case 5:
                (void)core.write(id, std::span(scratch).first(arg * 300));
                break;
            case 6:
                (void)core.close_write(id);
                break;
            case 7:
                core.release(id);
                break;
        }
        if (!in.empty()) in = in.subspan(1);
        if (core.stream_count() > kMaxStreams) __builtin_trap();
        if (core.ack_backlog() > kMaxAckBacklog) __builtin_trap();
        if (core.buffered(id) > core.receive_window(id)) __builtin_trap();
        if (core.buffered_memory(id) > RecvBuffer::memory_bound(core.receive_window(id)))
            __builtin_trap();
        if (core.buffered_memory() > kMaxBufferedMemory) __builtin_trap();
        core.take_output(out);
        std::span<const std::uint8_t> sent(out);
        while (!sent.empty()) {
            auto f = check.decode(sent);
            if (!f) __builtin_trap();
            if (*f && (*f)->header.type == FrameType::data && (*f)->body.size() > kMaxDataFrame)
                __builtin_trap();
        }
    }
    return 0;
}
