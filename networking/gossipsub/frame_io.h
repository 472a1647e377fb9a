#pragma once
// Length-prefixed RPC frames on a byte stream: uvarint(length) || RPC.

#include "networking/gossipsub/rpc.h"
#include "networking/transport/byte_stream.h"

#include <optional>

namespace networking::gossipsub {

namespace asio = boost::asio;

// Reads frames from one stream, keeping bytes read past a frame for the next one.
class FrameReader {
  public:
    explicit FrameReader(std::size_t max_frame) : max_frame_(max_frame) {}
    // The next RPC body; nullopt at a clean end of stream (between frames). A length
    // over the maximum, a bad prefix or an end inside a frame is an error.
    asio::awaitable<Result<std::optional<Bytes>>> next(transport::ByteStream& stream);

  private:
    std::size_t max_frame_;
    Bytes pending_;
};

}  // namespace networking::gossipsub
