#pragma once
// One gossip instance as a swarm behaviour: the router plus the I/O that feeds it.
//
// The swarm calls everything below on its strand (the `executor` given at creation),
// from the one task that drives it:
//   - inbound_protocols(): the ids to accept, in preference order;
//   - on_swarm_event(): ConnectionEstablished / ConnectionClosed; on a peer's first
//     connection we open our outbound stream (dialer side, our ids in order) through the
//     connection's StreamOpener;
//   - on_inbound_stream(): a stream negotiated to one of our ids, ours from then on;
//   - poll(now): routes the RPCs the connections have read, runs the heartbeat when
//     next_deadline() has come, and returns one received message at a time;
//   - keep_alive(): true while a gossip stream is open on the connection, inbound or
//     outbound, or our outbound one is being opened; a stream the peer has closed or
//     reset no longer counts;
//   - subscribe / unsubscribe / publish between polls (the driver's commands).
// Our outbound stream is opened again when opening or negotiating it fails, or when it
// fails or the peer ends it while the connection lives, after kOutboundStreamRetryDelay;
// after kOutboundStreamAttempts failures in a row the connection carries none for this
// overlay. Frames queued for the peer meanwhile stay within its send queue's bounds.
// Each connection's reader runs on that connection's executor and hands decoded RPCs
// over a bounded channel, then wakes the swarm; routing happens only inside poll(), so
// between polls the overlay stands still. Writers run on the swarm's strand. Dropping
// the behaviour closes every gossip stream.

#include "networking/gossipsub/router.h"
#include "networking/swarm/behaviour.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>

namespace networking::gossipsub {

namespace asio = boost::asio;

// Attempts at our outbound stream that may fail in a row on one connection before we
// give up on it for the overlay (the standard stacks allow as many). A stream that
// stayed open for kOutboundStreamSettled worked: its end is no failed attempt, and the
// count starts over.
inline constexpr std::size_t kOutboundStreamAttempts = 5;
inline constexpr std::chrono::milliseconds kOutboundStreamRetryDelay{200};
inline constexpr std::chrono::seconds kOutboundStreamSettled{1};

class Behaviour final : public swarm::NetworkBehaviour<MessageEvent> {
  public:
    // `executor` is the swarm's strand. The heartbeat starts after the configured delay.
    Behaviour(asio::any_io_executor executor, crypto::Ed25519Keypair keypair, Config config);
    ~Behaviour() override;
    Behaviour(const Behaviour&) = delete;
    Behaviour& operator=(const Behaviour&) = delete;

    void attach(const swarm::SwarmContext& context) override;
    std::vector<std::string> inbound_protocols() const override;
    void on_swarm_event(const swarm::SwarmEvent& event) override;
    void on_inbound_stream(const swarm::StreamOpenerPtr& conn, const std::string& protocol,
                           transport::ByteStreamPtr stream) override;
    bool keep_alive(const swarm::ConnectionId& id) const override;
    std::optional<swarm::Clock::time_point> next_deadline() const override;
    std::optional<swarm::ToSwarm<MessageEvent>> poll(swarm::Clock::time_point now) override;

    std::expected<bool, SubscriptionError> subscribe(const std::string& topic);
    bool unsubscribe(const std::string& topic);
    std::expected<MessageId, PublishError> publish(const std::string& topic, Bytes data);

    const crypto::PeerId& local_peer() const;
    // For tests and diagnostics (strand only).
    const Router& router() const;
    // The most signature checks one poll has run.
    std::size_t busiest_poll() const;

    struct State;  // shared with the stream coroutines, which may outlive this object

  private:
    std::shared_ptr<State> state_;
};

// One gossip instance as our overlays configure it: signed messages, strict validation,
// 8 MiB transmit size, and the standard ids or the two under `prefix`.
std::unique_ptr<Behaviour> gossipsub_behaviour(asio::any_io_executor executor,
                                               const crypto::Ed25519Keypair& keypair,
                                               std::optional<std::string_view> prefix);

}  // namespace networking::gossipsub
