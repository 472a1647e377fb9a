#pragma once
// Negotiated streams on a yamux connection. An outbound stream is always made the same
// way: a new yamux stream, multistream-select as dialer over a list of protocols, one
// watchdog over both. Inbound streams negotiate as listener under the same watchdog.

#include "networking/transport/byte_stream.h"
#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/yamux/session.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace networking::transport {

// A stream whose opener does not finish negotiating in this time is reset.
inline constexpr std::chrono::seconds kStreamNegotiationTimeout{10};
// What a negotiation that ran out of time fails with.
inline constexpr std::string_view kStreamNegotiationTimedOut = "stream negotiation timed out";

// Opens a stream and negotiates, as dialer, the first of `protocols` (in preference
// order) the peer accepts; the stream and the protocol agreed. Opening and negotiating
// together are bounded by `timeout`: a stream not ready by then is reset and the result
// says "stream negotiation timed out". The work runs on the muxer's strand, where its
// watchdog runs too; the call keeps the muxer alive.
asio::awaitable<Result<multistream::Negotiated>> open_negotiated_stream(
    std::shared_ptr<yamux::YamuxSession> muxer, std::vector<std::string> protocols,
    std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout);

// The same for one protocol, when only the stream matters.
asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(
    std::shared_ptr<yamux::YamuxSession> muxer, std::string protocol,
    std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout);
inline asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(
    yamux::YamuxSession& muxer, std::string protocol,
    std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout) {
    return open_protocol_stream(muxer.shared_from_this(), std::move(protocol), timeout);
}

// A stream the peer opened: negotiates, as listener, one of `supported`, under the same
// watchdog and with the same timeout text. Runs on the stream's executor.
asio::awaitable<Result<multistream::Negotiated>> negotiate_inbound_stream(
    ByteStreamPtr stream, std::vector<std::string> supported,
    std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout);

// Negotiated outbound streams of one connection, for code that runs over a connection
// without holding its muxer (a pinger, a behaviour's per-connection work).
class OutboundStreams {
  public:
    virtual ~OutboundStreams() = default;

    // The connection's strand: per-connection work runs here.
    virtual asio::any_io_executor executor() const = 0;
    // True once the connection has ended; every open then fails.
    virtual bool is_closed() const = 0;

    // As open_negotiated_stream: the first of `protocols` the peer accepts.
    asio::awaitable<Result<multistream::Negotiated>> open(
        std::vector<std::string> protocols,
        std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout) const {
        return open_stream(std::move(protocols), timeout);
    }
    // One protocol; only the stream.
    asio::awaitable<Result<ByteStreamPtr>> open_protocol(
        std::string protocol,
        std::chrono::steady_clock::duration timeout = kStreamNegotiationTimeout) const;

  private:
    // The awaitable must not refer to this object: a caller may drop it meanwhile.
    virtual asio::awaitable<Result<multistream::Negotiated>> open_stream(
        std::vector<std::string> protocols, std::chrono::steady_clock::duration timeout) const = 0;
};

// Outbound streams on `muxer`.
std::shared_ptr<const OutboundStreams> muxer_streams(std::shared_ptr<yamux::YamuxSession> muxer);

}  // namespace networking::transport
