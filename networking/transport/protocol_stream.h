#pragma once
// Opening an outbound stream for one protocol: a new yamux stream, negotiated as
// multistream-select dialer.

#include "networking/transport/byte_stream.h"
#include "networking/transport/yamux/session.h"

#include <chrono>
#include <memory>
#include <string>

namespace networking::transport {

// A stream whose opener does not finish negotiating in this time is reset.
inline constexpr std::chrono::seconds kStreamNegotiationTimeout{10};

// Opening and negotiating together are bounded by `timeout`; a stream not ready by then
// is reset and the result says "stream negotiation timed out". The work runs on the
// muxer's strand, where its watchdog runs too; the call keeps the muxer alive.
asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(
    std::shared_ptr<yamux::YamuxSession> muxer, std::string protocol,
    std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout);
inline asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(
    yamux::YamuxSession& muxer, std::string protocol,
    std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout) {
    return open_protocol_stream(muxer.shared_from_this(), std::move(protocol), timeout);
}

}  // namespace networking::transport
