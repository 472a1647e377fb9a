#pragma once
// Length-prefixed RPC frames on a byte stream: uvarint(length) || RPC.

#include "networking/gossipsub/rpc.h"
#include "networking/transport/byte_stream.h"

#include <memory>
#include <optional>

namespace networking::gossipsub {

namespace asio = boost::asio;

// Reads frames from one stream, keeping bytes read past a frame for the next one. Small
// frames are cut out of one read buffer, many per read; the buffer is given back whenever
// every byte in it has been handed out, so an idle stream holds none.
class FrameReader {
  public:
    explicit FrameReader(std::size_t max_frame) : max_frame_(max_frame) {}
    // The next RPC body; nullopt at a clean end of stream (between frames). A length
    // over the maximum, a bad prefix or an end inside a frame is an error.
    asio::awaitable<Result<std::optional<Bytes>>> next(transport::ByteStream& stream);

    // Bytes read but not yet handed out, and what the read buffer holds.
    std::size_t buffered() const { return end_ - begin_; }
    std::size_t capacity() const { return buffer_ ? kReadChunk : 0; }

    // What one read asks the stream for.
    static constexpr std::size_t kReadChunk = 64 * 1024;

  private:
    std::span<const std::uint8_t> pending() const {
        return {buffer_.get() + begin_, end_ - begin_};
    }
    void consume(std::size_t n);

    std::size_t max_frame_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // kReadChunk bytes while anything is pending
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace networking::gossipsub
