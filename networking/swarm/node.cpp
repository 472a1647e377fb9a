#include "networking/swarm/node.h"

#include "networking/transport/stream_util.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace networking::swarm {
namespace {

constexpr std::string_view kLogTarget = log_targets::kSwarmNode;

}  // namespace

NodeOptions default_options() { return NodeOptions{}; }

std::shared_ptr<Node> Node::create(asio::any_io_executor executor, crypto::Ed25519Keypair identity,
                                   NodeOptions options) {
    return std::shared_ptr<Node>(new Node(std::move(executor), std::move(identity), std::move(options)));
}

Node::Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      ping_(options.ping),
      ping_config_(options.ping_config),
      transport_(std::make_shared<transport::Transport>(std::move(identity), options.key)),
      router_(std::make_shared<StreamRouter>()) {
    if (options.key) wipe(options.key->data(), options.key->size());
    transport_->set_setup_timeout(options.setup_timeout);
    // Always answer pings; options.ping only starts our own.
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

Node::~Node() {
    // The acceptor runs until stopped; the upgrades it has in flight end at once.
    if (acceptor_) acceptor_->stop();
}

Result<multiaddr::Multiaddr> Node::listen(const multiaddr::Multiaddr& addr) {
    auto l = transport_->listen(executor_, addr);
    if (!l) return std::unexpected(l.error());
    acceptor_ = transport::Acceptor::start(transport_, std::move(*l), acceptor_options);
    asio::co_spawn(strand_, take_inbound(weak_from_this(), acceptor_), asio::detached);
    return acceptor_->local_addr();
}

// On strand_. Holds the node only weakly: dropping it stops the acceptor, which ends this.
asio::awaitable<void> Node::take_inbound(std::weak_ptr<Node> weak, std::shared_ptr<transport::Acceptor> acceptor) {
    for (;;) {
        auto inbound = co_await acceptor->next();
        if (!inbound) break;
        auto node = weak.lock();
        if (!inbound->connection) {
            if (node) ++node->failed_inbound_;
            continue;
        }
        if (!node || node->stopped_) {
            inbound->connection->muxer->close();
            continue;
        }
        node->adopt(std::move(*inbound->connection));
    }
}

asio::awaitable<Result<std::shared_ptr<const Connection>>> Node::dial(multiaddr::Multiaddr addr) {
    auto self = shared_from_this();
    auto conn = co_await transport_->dial(executor_, std::move(addr));
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await asio::co_spawn(strand_, adopt_on_strand(self, std::move(*conn)), asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<const Connection>>> Node::adopt_on_strand(std::shared_ptr<Node> self,
                                                                                 Connection conn) {
    if (self->stopped_) {
        conn.muxer->close();
        co_return fail(ErrorKind::closed, "node stopped");
    }
    co_return self->adopt(std::move(conn));
}

std::shared_ptr<const Connection> Node::adopt(Connection c) {
    auto conn = std::make_shared<const Connection>(std::move(c));
    Entry entry{conn, nullptr};
    if (ping_) {
        std::weak_ptr<Node> weak = weak_from_this();
        // Reports arrive on the connection's strand; the callback runs on ours.
        entry.pinger = protocols::Pinger::create(
            conn->muxer, conn->id, ping_config_,
            [weak](const std::string& id, const protocols::PingOutcome& outcome) {
                auto node = weak.lock();
                if (!node) return;
                asio::post(node->strand_, [node, id, outcome] {
                    if (node->on_ping) node->on_ping(id, outcome);
                });
            });
        entry.pinger->start();
    }
    connections_[conn->id] = entry;
    connection_count_ = connections_.size();
    if (on_connection) on_connection(*conn, true);
    auto serve = [](std::weak_ptr<Node> weak, std::shared_ptr<const StreamRouter> router,
                    std::shared_ptr<const Connection> conn) -> asio::awaitable<void> {
        co_await StreamRouter::serve(router, conn);
        log::debug(kLogTarget, "[{}] connection closed", conn->id);
        if (auto node = weak.lock()) {
            asio::post(node->strand_, [node, conn] {
                node->forget(conn->id);
                if (node->on_connection) node->on_connection(*conn, false);
            });
        }
    };
    asio::co_spawn(conn->muxer->executor(), serve(weak_from_this(), router_, conn), asio::detached);
    return conn;
}

void Node::forget(const std::string& connection_id) {
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return;
    if (it->second.pinger) it->second.pinger->stop();
    connections_.erase(it);
    connection_count_ = connections_.size();
}

void Node::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        if (self->acceptor_) self->acceptor_->stop();
        for (auto& [id, e] : self->connections_) {
            if (e.pinger) e.pinger->stop();
            e.conn->muxer->close();
        }
    });
}

}  // namespace networking::swarm
