#pragma once
// Opening an outbound stream for one protocol: a new yamux stream, negotiated as
// multistream-select dialer.

#include "networking/transport/byte_stream.h"
#include "networking/transport/yamux/session.h"

#include <chrono>
#include <string>

namespace networking::transport {

// A stream whose opener does not finish negotiating in this time is reset.
inline constexpr std::chrono::seconds kStreamNegotiationTimeout{10};

// Bounded by kStreamNegotiationTimeout.
asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(yamux::YamuxSession& muxer,
                                                            std::string protocol);

}  // namespace networking::transport
