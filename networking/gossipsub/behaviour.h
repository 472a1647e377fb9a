#pragma once
// One gossip instance on the network: the router plus the I/O that feeds it. The swarm
// drives it through the calls below, all made on one strand (the swarm's); every stream
// coroutine and the heartbeat run on that same strand, so nothing here locks.
//
// How the swarm uses it:
//   1. `protocols()` lists the ids to accept on inbound streams, in preference order.
//   2. When a connection is established: on_connection_established(id, peer, outbound,
//      opener). The opener negotiates an outbound stream on that connection (dialer side
//      of multistream-select with the offered ids in order); we call it once per peer.
//   3. An inbound stream negotiated to one of `protocols()`: on_inbound_stream(id, ...).
//      The behaviour owns the stream from then on.
//   4. When a connection closes: on_connection_closed(id).
//   5. Commands: subscribe / unsubscribe / publish. Events: poll() until empty, whenever
//      the waker has been called (and once after each command).
//   6. stop() before dropping it: closes every stream and ends the heartbeat.
// Open gossip streams mean the connection is in use; the swarm should not idle-close it.

#include "networking/gossipsub/router.h"
#include "networking/transport/byte_stream.h"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace networking::gossipsub {

namespace asio = boost::asio;
using ConnectionId = std::string;

struct NegotiatedStream {
    transport::ByteStreamPtr stream;
    std::string protocol;
};
// Opens a stream on one connection and negotiates one of `protocols` (tried in order).
using StreamOpener = std::function<asio::awaitable<Result<NegotiatedStream>>(std::vector<std::string> protocols)>;

class Behaviour : public std::enable_shared_from_this<Behaviour> {
  public:
    // `executor` is the swarm's strand. The heartbeat starts after the configured delay.
    static std::shared_ptr<Behaviour> create(asio::any_io_executor executor, crypto::Ed25519Keypair keypair,
                                             Config config);
    ~Behaviour();

    std::vector<std::string> protocols() const;
    const crypto::PeerId& local_peer() const { return router_.local_peer(); }

    void on_connection_established(const ConnectionId& id, const crypto::PeerId& peer, bool outbound,
                                   StreamOpener opener);
    void on_connection_closed(const ConnectionId& id);
    void on_inbound_stream(const ConnectionId& id, NegotiatedStream stream);

    std::expected<bool, SubscriptionError> subscribe(const std::string& topic);
    bool unsubscribe(const std::string& topic);
    std::expected<MessageId, PublishError> publish(const std::string& topic, Bytes data);

    std::optional<MessageEvent> poll() { return router_.poll_event(); }
    // Called on the strand whenever poll() may have something new.
    void set_waker(std::function<void()> waker) { waker_ = std::move(waker); }

    void stop();

    // For tests and diagnostics.
    const Router& router() const { return router_; }

  private:
    struct Conn {
        ConnectionId id;
        crypto::PeerId peer;
        bool outbound;
        StreamOpener opener;
        transport::ByteStream* inbound = nullptr;   // owned by its reader coroutine
        transport::ByteStream* outbound_stream = nullptr;  // owned by the writer coroutine
        std::unique_ptr<asio::steady_timer> wake;   // the writer waits on it
        bool closed = false;
    };
    Behaviour(asio::any_io_executor executor, crypto::Ed25519Keypair keypair, Config config);

    void start_writer(const std::shared_ptr<Conn>& conn);
    asio::awaitable<void> writer(std::shared_ptr<Conn> conn);
    asio::awaitable<void> reader(std::shared_ptr<Conn> conn, transport::ByteStreamPtr stream);
    asio::awaitable<void> heartbeat_loop();
    // Wakes the writers of peers with new frames and the swarm when events are waiting.
    void flush();
    std::shared_ptr<Conn> sender_for(const crypto::PeerId& peer) const;

    asio::any_io_executor executor_;
    Router router_;
    asio::steady_timer heartbeat_timer_;
    std::map<ConnectionId, std::shared_ptr<Conn>> conns_;
    std::map<crypto::PeerId, std::vector<ConnectionId>> peer_conns_;  // first = the one we send on
    std::function<void()> waker_;
    bool stopped_ = false;
};

// One gossip instance as our overlays configure it: signed messages, strict validation,
// 8 MiB transmit size, and the standard ids or the two under `prefix`.
std::shared_ptr<Behaviour> gossipsub_behaviour(asio::any_io_executor executor, const crypto::Ed25519Keypair& keypair,
                                               std::optional<std::string_view> prefix);

}  // namespace networking::gossipsub
