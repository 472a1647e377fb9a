#include "networking/swarm/node.h"

#include "networking/transport/stream_util.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vector>

namespace networking::swarm {
namespace {

constexpr std::string_view kLogTarget = log_targets::kSwarmNode;

}  // namespace

NodeOptions default_options() {
    NodeOptions o;
    o.key = crypto::PNET_PRESHARED_KEY();
    return o;
}

std::shared_ptr<Node> Node::create(asio::any_io_executor executor, crypto::Ed25519Keypair identity,
                                   NodeOptions options) {
    return std::shared_ptr<Node>(new Node(std::move(executor), std::move(identity), options));
}

Node::Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options)
    : executor_(std::move(executor)),
      options_(options),
      transport_(transport::tcp_transport_with_key(identity, options.key)),
      router_(std::make_shared<StreamRouter>()) {
    wipe(options_.key.data(), options_.key.size());
    transport_->set_setup_timeout(options.setup_timeout);
    // Always answer pings; options_.ping only starts our own.
    router_->add(protocols::kPingProtocol, [](transport::ByteStreamPtr s, std::shared_ptr<const Connection>) {
        return protocols::ping_responder(std::move(s));
    });
    router_->add(kEchoProtocol, [](transport::ByteStreamPtr s, std::shared_ptr<const Connection>) {
        return protocols::echo_responder(std::move(s));
    });
    router_->add(kPerfProtocol, [](transport::ByteStreamPtr s, std::shared_ptr<const Connection>) {
        return protocols::perf_responder(std::move(s));
    });
}

Result<multiaddr::Multiaddr> Node::listen(const multiaddr::Multiaddr& addr) {
    auto l = transport_->listen(executor_, addr);
    if (!l) return std::unexpected(l.error());
    listener_ = std::move(*l);
    asio::co_spawn(executor_, [self = shared_from_this()] { return self->accept_loop(); },
                   asio::detached);
    return listener_->local_addr();
}

asio::awaitable<void> Node::accept_loop() {
    auto self = shared_from_this();
    while (!stopped_ && listener_) {
        auto accepted = co_await listener_->accept();
        if (!accepted) break;
        auto ex = accepted->stream->executor();
        auto upgrade = [](std::shared_ptr<Node> node, transport::TcpAccepted a) -> asio::awaitable<void> {
            auto conn = co_await node->transport_->upgrade_inbound(std::move(a));
            if (!conn) {
                ++node->failed_inbound_;
                co_return;
            }
            if (node->stopped_) {
                conn->muxer->close();
                co_return;
            }
            node->adopt(std::move(*conn));
        };
        asio::co_spawn(ex, upgrade(self, std::move(*accepted)), asio::detached);
    }
}

asio::awaitable<Result<std::shared_ptr<const Connection>>> Node::dial(const multiaddr::Multiaddr& addr) {
    auto self = shared_from_this();
    auto conn = co_await transport_->dial(executor_, addr);
    if (!conn) co_return std::unexpected(conn.error());
    co_return adopt(std::move(*conn));
}

std::shared_ptr<const Connection> Node::adopt(Connection c) {
    auto conn = std::make_shared<const Connection>(std::move(c));
    Entry entry{conn, nullptr};
    if (options_.ping) {
        std::weak_ptr<Node> weak = weak_from_this();
        entry.pinger = protocols::Pinger::create(
            conn->muxer, conn->id, options_.ping_config,
            [weak](const std::string& id, const protocols::PingOutcome& outcome) {
                if (auto node = weak.lock(); node && node->on_ping) node->on_ping(id, outcome);
            });
        entry.pinger->start();
    }
    connections_[conn->id] = entry;
    if (on_connection) on_connection(*conn, true);
    auto serve = [](std::shared_ptr<Node> node, std::shared_ptr<const StreamRouter> router,
                    std::shared_ptr<const Connection> conn) -> asio::awaitable<void> {
        co_await StreamRouter::serve(router, conn);
        auto it = node->connections_.find(conn->id);
        if (it != node->connections_.end()) {
            if (it->second.pinger) it->second.pinger->stop();
            node->connections_.erase(it);
        }
        log::debug(kLogTarget, "[{}] connection closed", conn->id);
        if (node->on_connection) node->on_connection(*conn, false);
    };
    asio::co_spawn(conn->muxer->executor(), serve(shared_from_this(), router_, conn), asio::detached);
    return conn;
}

void Node::stop() {
    stopped_ = true;
    if (listener_) listener_->close();
    auto conns = connections_;
    for (auto& [id, e] : conns) {
        if (e.pinger) e.pinger->stop();
        e.conn->muxer->close();
    }
}

}  // namespace networking::swarm
