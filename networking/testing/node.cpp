#include "networking/testing/node.h"

#include "networking/swarm/handler.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace networking::testing {
namespace {

constexpr std::string_view kLogTarget = log_targets::kSwarmNode;

using ConnectionResult = Result<std::shared_ptr<const Connection>>;
// An optional only because channels hand values over by default construction.
using DialChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::optional<ConnectionResult>)>;

}  // namespace

struct NodeEvent {};

// Keeps every connection, answers inbound streams through the node's router, pings, and
// reports to the node (held weakly: the node may go while the swarm winds down).
class NodeBehaviour final : public swarm::NetworkBehaviour<NodeEvent> {
  public:
    NodeBehaviour(std::weak_ptr<Node> node, std::shared_ptr<const StreamRouter> router, bool ping,
                  protocols::PingConfig ping_config)
        : node_(std::move(node)),
          router_(std::move(router)),
          ping_(ping),
          ping_config_(ping_config) {}

    std::vector<std::string> inbound_protocols() const override { return router_->protocols(); }

    void on_inbound_stream(const swarm::StreamOpenerPtr& opener, const std::string& protocol,
                           transport::ByteStreamPtr stream) override {
        const auto* handler = router_->handler(protocol);
        if (!handler) return;
        auto conn = swarm::connection_of(*opener);
        auto ex = stream->executor();
        asio::co_spawn(
            ex,
            [h = *handler, s = std::move(stream), conn]() mutable { return h(std::move(s), conn); },
            asio::detached);
    }

    void on_swarm_event(const swarm::SwarmEvent& event) override {
        auto node = node_.lock();
        if (const auto* e = std::get_if<swarm::ConnectionEstablished>(&event)) {
            auto conn = swarm::connection_of(*e->opener);
            Entry entry{conn, nullptr};
            if (ping_) {
                std::weak_ptr<Node> weak = node_;
                auto strand = strand_;
                entry.pinger = protocols::Pinger::create(
                    conn->muxer, e->connection, ping_config_,
                    [weak, strand](const std::string& id, const protocols::PingOutcome& outcome) {
                        // Reports arrive on the connection's strand; the callback runs on the
                        // swarm's.
                        asio::post(strand, [weak, id, outcome] {
                            if (auto n = weak.lock(); n && n->on_ping) n->on_ping(id, outcome);
                        });
                    });
                entry.pinger->start();
            }
            connections_[e->connection] = entry;
            if (node) {
                node->connection_count_ = connections_.size();
                if (node->on_connection) node->on_connection(*conn, true);
            }
            if (e->dial) answer(*e->dial, ConnectionResult(conn));
        } else if (const auto* c = std::get_if<swarm::ConnectionClosed>(&event)) {
            auto it = connections_.find(c->connection);
            if (it == connections_.end()) return;
            auto conn = it->second.conn;
            if (it->second.pinger) it->second.pinger->stop();
            connections_.erase(it);
            log::debug(kLogTarget, "[{}] connection closed", c->connection);
            if (node) {
                node->connection_count_ = connections_.size();
                if (node->on_connection) node->on_connection(*conn, false);
            }
        } else if (const auto* f = std::get_if<swarm::DialFailure>(&event)) {
            if (f->dial) answer(*f->dial, fail(f->kind, f->error));
        }
    }

    bool keep_alive(const swarm::ConnectionId&) const override { return true; }
    std::optional<swarm::ToSwarm<NodeEvent>> poll(swarm::Clock::time_point) override {
        return std::nullopt;
    }

    void attach_strand(asio::any_io_executor strand) { strand_ = std::move(strand); }
    void await_dial(std::uint64_t id, std::shared_ptr<DialChannel> channel) {
        waits_[id] = std::move(channel);
    }
    void answer(std::uint64_t id, ConnectionResult r) {
        auto it = waits_.find(id);
        if (it == waits_.end()) return;
        it->second->try_send(boost::system::error_code{},
                             std::optional<ConnectionResult>(std::move(r)));
        waits_.erase(it);
    }
    // Ends pingers and answers every waiting dial.
    void stop() {
        stopped = true;
        for (auto& [id, e] : connections_) {
            if (e.pinger) e.pinger->stop();
        }
        for (auto& [id, w] : waits_)
            w->try_send(boost::system::error_code{},
                        std::optional<ConnectionResult>(fail("node stopped")));
        waits_.clear();
    }

    bool stopped = false;

  private:
    struct Entry {
        swarm::ConnectionRef conn;
        std::shared_ptr<protocols::Pinger> pinger;
    };
    std::weak_ptr<Node> node_;
    std::shared_ptr<const StreamRouter> router_;
    bool ping_;
    protocols::PingConfig ping_config_;
    asio::any_io_executor strand_;
    std::map<swarm::ConnectionId, Entry> connections_;
    std::map<std::uint64_t, std::shared_ptr<DialChannel>> waits_;
};

NodeOptions default_options() {
    return NodeOptions{};
}

std::shared_ptr<Node> Node::create(asio::any_io_executor executor, crypto::Ed25519Keypair identity,
                                   NodeOptions options) {
    return std::shared_ptr<Node>(
        new Node(std::move(executor), std::move(identity), std::move(options)));
}

Node::Node(asio::any_io_executor executor, crypto::Ed25519Keypair identity, NodeOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      transport_(std::make_shared<transport::Transport>(std::move(identity), options_.key)),
      router_(std::make_shared<StreamRouter>()) {
    if (options_.key) wipe(options_.key->data(), options_.key->size());
    transport_->set_setup_timeout(options_.setup_timeout);
    // Always answer pings; options.ping only starts our own.
    router_->add(protocols::kPingProtocol,
                 [](transport::ByteStreamPtr s, std::shared_ptr<const Connection>) {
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
    if (!core_) return;
    // The swarm goes on its own strand, where its driving task sees it stopped.
    asio::post(
        core_->executor(),
        [core = core_, swarm = std::shared_ptr<swarm::Swarm<NodeBehaviour>>(std::move(swarm_))] {
            swarm->behaviour().stop();
            core->shutdown();
        });
}

void Node::ensure_swarm() {
    if (core_) return;
    swarm::SwarmConfig config;
    config.limits = options_.limits;
    config.acceptor = acceptor_options;
    core_ = swarm::SwarmCore::create(executor_, transport_, config);
    auto behaviour = std::make_unique<NodeBehaviour>(weak_from_this(), router_, options_.ping,
                                                     options_.ping_config);
    behaviour->attach_strand(core_->executor());
    swarm_ = std::make_unique<swarm::Swarm<NodeBehaviour>>(core_, std::move(behaviour));
    asio::co_spawn(core_->executor(), drive(weak_from_this(), core_), asio::detached);
}

// On the swarm's strand until the node stops or goes.
asio::awaitable<void> Node::drive(std::weak_ptr<Node> weak,
                                  std::shared_ptr<swarm::SwarmCore> core) {
    for (;;) {
        swarm::Swarm<NodeBehaviour>* swarm = nullptr;
        {
            auto node = weak.lock();
            if (!node || !node->swarm_ || node->swarm_->behaviour().stopped) break;
            swarm = node->swarm_.get();
            swarm->poll();
        }
        // The node's destructor hands the swarm to this strand before it goes, so the
        // swarm outlives this wait; its shutdown wakes it.
        co_await core->wait_input(std::nullopt);
    }
}

Result<multiaddr::Multiaddr> Node::listen(const multiaddr::Multiaddr& addr) {
    ensure_swarm();
    return core_->listen_on(addr);
}

asio::awaitable<Result<std::shared_ptr<const Connection>>> Node::dial(multiaddr::Multiaddr addr) {
    ensure_swarm();
    auto self = shared_from_this();
    auto channel = std::make_shared<DialChannel>(executor_, 1);
    asio::post(core_->executor(), [self, addr, channel] {
        auto& behaviour = self->swarm_->behaviour();
        if (behaviour.stopped) {
            channel->try_send(boost::system::error_code{},
                              std::optional<ConnectionResult>(fail("node stopped")));
            return;
        }
        swarm::DialOpts opts{addr.peer_id(), {}, swarm::PeerCondition::always};
        auto id = self->core_->dial(opts, {addr});
        if (!id) {
            channel->try_send(boost::system::error_code{},
                              std::optional<ConnectionResult>(std::unexpected(id.error())));
            return;
        }
        behaviour.await_dial(*id, channel);
        self->core_->wake();
    });
    auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received) || !std::get<1>(received))
        co_return fail(ErrorKind::closed, "node stopped");
    co_return std::move(*std::get<1>(received));
}

void Node::stop() {
    ensure_swarm();
    asio::post(core_->executor(), [self = shared_from_this()] {
        self->swarm_->behaviour().stop();
        self->core_->shutdown();
    });
}

}  // namespace networking::testing
