#include "networking/gossipsub/behaviour.h"

#include "networking/gossipsub/frame_io.h"
#include "networking/gossipsub/log_target.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <random>

namespace networking::gossipsub {

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

std::uint64_t unix_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::optional<ProtocolVersion> version_of(const Config& config, const std::string& protocol) {
    for (const auto& p : config.protocols)
        if (p.id == protocol) return p.version;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<Behaviour> Behaviour::create(asio::any_io_executor executor, crypto::Ed25519Keypair keypair,
                                             Config config) {
    auto self = std::shared_ptr<Behaviour>(new Behaviour(std::move(executor), std::move(keypair), std::move(config)));
    asio::co_spawn(self->executor_, [self]() { return self->heartbeat_loop(); }, asio::detached);
    return self;
}

Behaviour::Behaviour(asio::any_io_executor executor, crypto::Ed25519Keypair keypair, Config config)
    : executor_(std::move(executor)),
      router_(std::move(keypair), std::move(config), unix_nanos(), std::random_device{}()),
      heartbeat_timer_(executor_) {}

Behaviour::~Behaviour() = default;

std::vector<std::string> Behaviour::protocols() const {
    std::vector<std::string> out;
    for (const auto& p : router_.config().protocols) out.push_back(p.id);
    return out;
}

void Behaviour::on_connection_established(const ConnectionId& id, const crypto::PeerId& peer, bool outbound,
                                          StreamOpener opener) {
    if (stopped_ || conns_.contains(id)) return;
    auto conn = std::make_shared<Conn>(Conn{id, peer, outbound, std::move(opener)});
    conn->wake = std::make_unique<asio::steady_timer>(executor_);
    conns_.emplace(id, conn);
    auto& list = peer_conns_[peer];
    list.push_back(id);
    if (list.size() > 1) return;
    router_.add_peer(peer, outbound, now());
    // The first connection carries our outbound stream. It is opened right away, not when
    // the first frame is due: peers that run no identify wait for our stream to learn
    // that we speak gossip at all.
    start_writer(conn);
    flush();
}

void Behaviour::start_writer(const std::shared_ptr<Conn>& conn) {
    asio::co_spawn(executor_, [self = shared_from_this(), conn]() { return self->writer(conn); }, asio::detached);
}

void Behaviour::on_connection_closed(const ConnectionId& id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    auto conn = it->second;
    conns_.erase(it);
    conn->closed = true;
    if (conn->inbound) conn->inbound->close();
    if (conn->outbound_stream) conn->outbound_stream->close();
    conn->wake->cancel();
    auto& list = peer_conns_[conn->peer];
    const bool was_sender = !list.empty() && list.front() == id;
    std::erase(list, id);
    if (list.empty()) {
        peer_conns_.erase(conn->peer);
        router_.remove_peer(conn->peer);
        return;
    }
    if (was_sender) start_writer(conns_.at(list.front()));
}

void Behaviour::on_inbound_stream(const ConnectionId& id, NegotiatedStream stream) {
    auto it = conns_.find(id);
    if (stopped_ || it == conns_.end()) {
        stream.stream->close();
        return;
    }
    auto& conn = it->second;
    if (auto v = version_of(router_.config(), stream.protocol)) router_.set_peer_protocol(conn->peer, *v);
    // One inbound stream per connection: a newer one replaces the old, so a peer opening
    // streams in a loop holds one reader, not many.
    if (conn->inbound) conn->inbound->close();
    conn->inbound = stream.stream.get();
    asio::co_spawn(executor_,
                   [self = shared_from_this(), conn, s = std::move(stream.stream)]() mutable {
                       return self->reader(conn, std::move(s));
                   },
                   asio::detached);
}

asio::awaitable<void> Behaviour::reader(std::shared_ptr<Conn> conn, transport::ByteStreamPtr stream) {
    FrameReader frames(router_.config().max_transmit_size);
    transport::ByteStream* const mine = stream.get();
    for (;;) {
        auto body = co_await frames.next(*stream);
        if (stopped_ || conn->closed || conn->inbound != mine) break;
        if (!body) {
            log::debug(kLogTarget, "[{}] inbound gossip stream from {} ends: {}", conn->id, conn->peer.to_base58(),
                       body.error().message);
            break;
        }
        if (!*body) break;  // the peer closed its stream
        auto rpc = decode_rpc(**body);
        if (!rpc) {
            // The framing is intact, so only this RPC is lost; the stream goes on.
            log::debug(kLogTarget, "[{}] undecodable RPC from {}: {}", conn->id, conn->peer.to_base58(),
                       rpc.error().message);
            continue;
        }
        router_.handle_rpc(conn->peer, std::move(*rpc), now());
        flush();
    }
    if (conn->inbound == mine) conn->inbound = nullptr;
    stream->close();
}

asio::awaitable<void> Behaviour::writer(std::shared_ptr<Conn> conn) {
    auto negotiated = co_await conn->opener(protocols());
    if (stopped_ || conn->closed) {
        if (negotiated) negotiated->stream->close();
        co_return;
    }
    if (!negotiated) {
        // The peer speaks none of our ids (or the stream failed): it stays connected but
        // is no gossip peer of this instance unless it opens a stream to us.
        log::debug(kLogTarget, "[{}] no gossip stream to {}: {}", conn->id, conn->peer.to_base58(),
                   negotiated.error().message);
        co_return;
    }
    if (auto v = version_of(router_.config(), negotiated->protocol)) router_.set_peer_protocol(conn->peer, *v);
    transport::ByteStreamPtr stream = std::move(negotiated->stream);
    conn->outbound_stream = stream.get();
    for (;;) {
        while (Frame frame = router_.next_frame(conn->peer, now())) {
            auto written = co_await stream->write_all(*frame);
            if (stopped_ || conn->closed) break;
            if (!written) {
                log::debug(kLogTarget, "[{}] gossip write to {} failed: {}", conn->id, conn->peer.to_base58(),
                           written.error().message);
                conn->outbound_stream = nullptr;
                stream->close();
                co_return;
            }
        }
        if (stopped_ || conn->closed) break;
        // No suspension between the empty queue above and this wait, so no wake-up is lost.
        conn->wake->expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await conn->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_ || conn->closed) break;
    }
    conn->outbound_stream = nullptr;
    stream->close();
}

asio::awaitable<void> Behaviour::heartbeat_loop() {
    auto self = shared_from_this();
    auto next = now() + router_.config().heartbeat_initial_delay;
    while (!stopped_) {
        heartbeat_timer_.expires_at(next);
        boost::system::error_code ec;
        co_await heartbeat_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped_) break;
        router_.heartbeat(now());
        flush();
        next += router_.config().heartbeat_interval;
        if (next < now()) next = now() + router_.config().heartbeat_interval;  // we fell behind; skip beats
    }
}

std::shared_ptr<Behaviour::Conn> Behaviour::sender_for(const crypto::PeerId& peer) const {
    auto it = peer_conns_.find(peer);
    if (it == peer_conns_.end() || it->second.empty()) return nullptr;
    return conns_.at(it->second.front());
}

void Behaviour::flush() {
    for (const auto& peer : router_.take_peers_with_output())
        if (auto conn = sender_for(peer)) conn->wake->cancel();
    if (waker_ && router_.has_events()) waker_();
}

std::expected<bool, SubscriptionError> Behaviour::subscribe(const std::string& topic) {
    auto r = router_.subscribe(topic, now());
    flush();
    return r;
}

bool Behaviour::unsubscribe(const std::string& topic) {
    const bool r = router_.unsubscribe(topic, now());
    flush();
    return r;
}

std::expected<MessageId, PublishError> Behaviour::publish(const std::string& topic, Bytes data) {
    auto r = router_.publish(topic, std::move(data), now());
    flush();
    return r;
}

void Behaviour::stop() {
    if (stopped_) return;
    stopped_ = true;
    heartbeat_timer_.cancel();
    for (auto& [_, conn] : conns_) {
        conn->closed = true;
        if (conn->inbound) conn->inbound->close();
        if (conn->outbound_stream) conn->outbound_stream->close();
        conn->wake->cancel();
    }
    conns_.clear();
    peer_conns_.clear();
    waker_ = nullptr;
}

std::shared_ptr<Behaviour> gossipsub_behaviour(asio::any_io_executor executor, const crypto::Ed25519Keypair& keypair,
                                               std::optional<std::string_view> prefix) {
    auto config = overlay_config(prefix);
    if (!config) {
        // Only constants reach here: the prefixes the program uses are valid names.
        log::error(kLogTarget, "the configuration should always be valid");
        std::abort();
    }
    return Behaviour::create(std::move(executor), keypair.clone(), std::move(*config));
}

}  // namespace networking::gossipsub
