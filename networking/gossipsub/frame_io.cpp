#include "networking/gossipsub/frame_io.h"

#include "networking/gossipsub/rpc_codec.h"

#include <algorithm>
#include <cstring>

namespace networking::gossipsub {

void FrameReader::consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        buffer_.reset();
    }
}

asio::awaitable<Result<std::optional<Bytes>>> FrameReader::next(transport::ByteStream& stream) {
    for (;;) {
        const FrameHeader h = decode_frame_header(pending(), max_frame_);
        if (h.status == FrameStatus::too_large)
            co_return fail(ErrorKind::protocol,
                           "gossipsub frame exceeds the maximum transmit size");
        if (h.status == FrameStatus::invalid)
            co_return fail(ErrorKind::protocol, "invalid gossipsub frame length");
        if (h.status == FrameStatus::ok) {
            const auto body_bytes = pending().subspan(h.header_length);
            if (body_bytes.size() >= h.length) {
                Bytes body(body_bytes.begin(),
                           body_bytes.begin() + static_cast<std::ptrdiff_t>(h.length));
                consume(h.header_length + h.length);
                co_return std::optional<Bytes>(std::move(body));
            }
            // A frame larger than what is buffered is read straight into its own buffer.
            Bytes body(h.length);  // at most max_frame_, checked above
            std::copy(body_bytes.begin(), body_bytes.end(), body.begin());
            std::size_t filled = body_bytes.size();
            consume(end_ - begin_);
            while (filled < h.length) {
                auto n = co_await stream.read_some(std::span(body).subspan(filled));
                if (!n) co_return std::unexpected(n.error());
                if (*n == 0)
                    co_return fail(ErrorKind::closed, "stream ended inside a gossipsub frame");
                filled += *n;
            }
            co_return std::optional<Bytes>(std::move(body));
        }
        // An incomplete prefix (at most a few bytes): move it to the front and read more.
        // With nothing pending, the buffer is taken only once the stream has bytes: a
        // reader waiting on a quiet stream holds none.
        if (!buffer_) {
            auto ready = co_await stream.wait_readable();
            if (!ready) co_return std::unexpected(ready.error());
            buffer_.reset(new std::uint8_t[kReadChunk]);
        } else if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        auto n = co_await stream.read_some(std::span(buffer_.get() + end_, kReadChunk - end_));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) {
            if (begin_ == end_) co_return std::optional<Bytes>();
            co_return fail(ErrorKind::closed, "stream ended inside a gossipsub frame");
        }
        end_ += *n;
    }
}

}  // namespace networking::gossipsub
