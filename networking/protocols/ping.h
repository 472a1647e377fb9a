#pragma once
// libp2p ping ("/ipfs/ping/1.0.0"): the dialer writes 32 random bytes, the listener
// echoes them; repeated on the same stream. One Pinger per connection measures the
// round trip every kPingInterval and reports each success or failure.

#include "networking/transport/protocol_stream.h"
#include "networking/util/log_targets.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace networking::protocols {

namespace asio = boost::asio;

inline constexpr const char* kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingPayloadSize = 32;
inline constexpr std::chrono::seconds kPingInterval{5};
// One ping, from asking for a stream to the echo, fails after this long: a peer that
// takes the stream and then says nothing is reported by then, not at the 10 s bound of
// stream negotiation.
inline constexpr std::chrono::seconds kPingTimeout{5};
inline constexpr std::string_view kPingLogTarget = log_targets::kPing;

// Echoes payloads until the dialer closes the stream (or it fails).
asio::awaitable<void> ping_responder(transport::ByteStreamPtr stream);

// One round trip on an open ping stream: fails on I/O error or a payload mismatch.
asio::awaitable<Result<std::chrono::microseconds>> ping_once(transport::ByteStream& stream);

struct PingConfig {
    std::chrono::steady_clock::duration interval = kPingInterval;
    std::chrono::steady_clock::duration timeout = kPingTimeout;
};

// Success: the round-trip time. Failure: why (timeout, unsupported, I/O).
using PingOutcome = Result<std::chrono::microseconds>;
using PingReport = std::function<void(const std::string& connection_id, const PingOutcome&)>;

// Everything a Pinger holds lives on its connection's strand; stop() may be called from
// anywhere and takes effect there.
class Pinger : public std::enable_shared_from_this<Pinger> {
  public:
    // Pings over streams of `streams`' connection.
    static std::shared_ptr<Pinger> create(std::shared_ptr<const transport::OutboundStreams> streams,
                                          std::string connection_id, PingConfig config,
                                          PingReport report);
    // Over a muxer held directly (a host without a swarm).
    static std::shared_ptr<Pinger> create(std::shared_ptr<transport::yamux::YamuxSession> muxer,
                                          std::string connection_id, PingConfig config,
                                          PingReport report) {
        return create(transport::muxer_streams(std::move(muxer)), std::move(connection_id), config,
                      std::move(report));
    }
    // First ping at once, then one every interval, until stop() or the connection ends.
    void start();
    void stop();

  private:
    Pinger(std::shared_ptr<const transport::OutboundStreams> streams, std::string connection_id,
           PingConfig config, PingReport report);
    asio::awaitable<void> run();
    asio::awaitable<PingOutcome> ping_with_timeout();

    std::shared_ptr<const transport::OutboundStreams> streams_;
    std::string id_;
    PingConfig config_;
    PingReport report_;
    asio::any_io_executor strand_;  // the connection's
    asio::steady_timer timer_;
    transport::ByteStreamPtr stream_;  // reused after a success, dropped after a failure
    bool stopped_ = false;
};

}  // namespace networking::protocols
