#pragma once
// multistream-select 1.0 over a ByteStream. Every function hands back the stream with
// any bytes already read past the final protocol line kept in front of it.

#include "networking/transport/byte_stream.h"

#include <string>
#include <vector>

namespace networking::transport::multistream {

// A dialer may propose at most this many protocols and a listener answers at most this
// many proposals: a peer cycling through more is probing, not negotiating.
inline constexpr std::size_t kMaxNegotiationRounds = 16;

struct Negotiated {
    std::string protocol;
    ByteStreamPtr stream;
};

// Reads framed messages and keeps what lies beyond them.
class MessageReader {
  public:
    asio::awaitable<Result<std::string>> next(ByteStream& stream);
    // Bytes read but not yet parsed; the reader is empty afterwards.
    std::vector<std::uint8_t> take_leftover();

  private:
    std::vector<std::uint8_t> buffer_;
};

// Dialer that waits for each answer: proposes `protocols` in order until one is echoed.
asio::awaitable<Result<Negotiated>> select_dialer(ByteStreamPtr stream,
                                                  std::vector<std::string> protocols);

// Lazy dialer for a single protocol: sends the header and the proposal at once and
// returns without waiting; the listener's header and echo are checked on the first read,
// which fails if the protocol was refused.
asio::awaitable<Result<ByteStreamPtr>> select_dialer_lazy(ByteStreamPtr stream,
                                                          std::string protocol);

// Listener: reads the dialer's header, answers with ours, then echoes the first proposal
// found in `supported` (answering `na` to others and the list to `ls`).
asio::awaitable<Result<Negotiated>> select_listener(ByteStreamPtr stream,
                                                    std::vector<std::string> supported);

}  // namespace networking::transport::multistream
