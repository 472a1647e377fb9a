#include "networking/gossipsub/frame_io.h"

#include "networking/gossipsub/rpc_codec.h"
#include "networking/transport/buffer_pool.h"

#include <algorithm>
#include <array>

namespace networking::gossipsub {

namespace {
// One read from the stream; large frames are read straight into their own buffer.
// The chunk is borrowed from the thread's pool for the read only, once the stream has
// bytes: a reader waiting on a quiet stream holds no buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
struct ChunkTag;
using ChunkPool = transport::BufferPool<transport::RawBuffer, ChunkTag>;
}  // namespace

asio::awaitable<Result<std::optional<Bytes>>> FrameReader::next(transport::ByteStream& stream) {
    for (;;) {
        const FrameHeader h = decode_frame_header(pending_, max_frame_);
        if (h.status == FrameStatus::too_large)
            co_return fail(ErrorKind::protocol,
                           "gossipsub frame exceeds the maximum transmit size");
        if (h.status == FrameStatus::invalid)
            co_return fail(ErrorKind::protocol, "invalid gossipsub frame length");
        if (h.status == FrameStatus::ok) {
            const auto start = pending_.begin() + static_cast<std::ptrdiff_t>(h.header_length);
            const std::size_t have = pending_.size() - h.header_length;
            Bytes body;
            if (have >= h.length) {
                body.assign(start, start + static_cast<std::ptrdiff_t>(h.length));
                pending_.erase(pending_.begin(), start + static_cast<std::ptrdiff_t>(h.length));
                co_return std::optional<Bytes>(std::move(body));
            }
            body.resize(h.length);  // at most max_frame_, checked above
            std::copy(start, pending_.end(), body.begin());
            pending_.clear();
            std::size_t filled = have;
            while (filled < h.length) {
                auto n = co_await stream.read_some(std::span(body).subspan(filled));
                if (!n) co_return std::unexpected(n.error());
                if (*n == 0)
                    co_return fail(ErrorKind::closed, "stream ended inside a gossipsub frame");
                filled += *n;
            }
            co_return std::optional<Bytes>(std::move(body));
        }
        // Incomplete prefix: read more.
        if (pending_.empty()) {
            pending_ = Bytes();  // what a burst left behind is not kept either
            auto ready = co_await stream.wait_readable();
            if (!ready) co_return std::unexpected(ready.error());
        }
        transport::RawBuffer chunk = ChunkPool::take();
        chunk.resize(kReadChunk);
        auto n = co_await stream.read_some(chunk);
        if (n && *n > 0)
            pending_.insert(pending_.end(), chunk.begin(),
                            chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        ChunkPool::give(chunk);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) {
            if (pending_.empty()) co_return std::optional<Bytes>();
            co_return fail(ErrorKind::closed, "stream ended inside a gossipsub frame");
        }
    }
}

}  // namespace networking::gossipsub
