#include "networking/swarm/swarm_core.h"

#include "networking/multiaddr/ext.h"
#include "networking/swarm/handler.h"
#include "networking/swarm/stream_router.h"
#include "networking/transport/acceptor.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"
#include "networking/util/strand.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

namespace networking::swarm {

namespace {

constexpr std::string_view kLogTarget = log_targets::kSwarm;
constexpr std::string_view kDialedSelf = "the address leads back to this node";

// Hands an input to the swarm, waiting while the inbox is full. False once the swarm
// has gone (the caller then drops what it holds).
asio::awaitable<bool> deliver(SwarmCore::Inbox& inbox, Notifier& notifier, Input in) {
    const boost::system::error_code ok;
    auto sent = co_await inbox.async_send(ok, std::move(in), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) co_return false;
    notifier.notify();
    co_return true;
}

// A connection that made it through the upgrade: announced to the swarm, then served.
asio::awaitable<void> adopt(ConnectionRef conn, std::optional<std::uint64_t> dial,
                            std::shared_ptr<SwarmCore::Inbox> inbox,
                            std::shared_ptr<Notifier> notifier,
                            std::shared_ptr<const StreamRouter> router) {
    // Inputs are named locals: GCC 12 mishandles braced temporaries in co_await
    // (networking/README.md).
    Input established = input::Established{conn, dial};
    if (!co_await deliver(*inbox, *notifier, std::move(established))) {
        conn->muxer->close();
        co_return;
    }
    co_await serve_connection(std::move(conn), std::move(inbox), std::move(notifier),
                              std::move(router));
}

multiaddr::Multiaddr with_peer(multiaddr::Multiaddr addr, const crypto::PeerId& peer) {
    if (addr.peer_id()) return addr;
    return addr.push_p2p(peer);
}

}  // namespace

std::vector<boost::asio::ip::address> local_interface_addresses(bool v6) {
    std::vector<boost::asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
        if (!v6 && i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            out.emplace_back(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
            out.emplace_back(boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id));
        }
    }
    ::freeifaddrs(list);
    return out;
}

void Notifier::notify() {
    if (posted_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(strand_, [self = shared_from_this()] {
        self->posted_.exchange(false, std::memory_order_acq_rel);
        self->notified_ = true;
        self->timer_.cancel();
    });
}

asio::awaitable<void> Notifier::wait(std::optional<Clock::time_point> deadline) {
    if (!notified_ && !(deadline && *deadline <= Clock::now())) {
        timer_.expires_at(deadline ? *deadline : Clock::time_point::max());
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    notified_ = false;
}

std::shared_ptr<const StreamRouter> inbound_router(const std::vector<std::string>& protocols,
                                                   std::shared_ptr<SwarmCore::Inbox> inbox,
                                                   std::shared_ptr<Notifier> notifier) {
    auto router = std::make_shared<StreamRouter>();
    for (const auto& protocol : protocols) {
        router->add(protocol,
                    [inbox, notifier, protocol](
                        transport::ByteStreamPtr stream,
                        std::shared_ptr<const transport::Connection> c) -> asio::awaitable<void> {
                        // A stream the swarm is gone for is simply dropped (reset).
                        Input in = input::Stream{std::move(c), protocol, std::move(stream)};
                        co_await deliver(*inbox, *notifier, std::move(in));
                    });
    }
    return router;
}

asio::awaitable<void> serve_connection(ConnectionRef conn, std::shared_ptr<SwarmCore::Inbox> inbox,
                                       std::shared_ptr<Notifier> notifier,
                                       std::shared_ptr<const StreamRouter> router) {
    co_await StreamRouter::serve(std::move(router), conn);
    Input closed = input::Closed{std::move(conn)};
    co_await deliver(*inbox, *notifier, std::move(closed));
}

std::shared_ptr<SwarmCore> SwarmCore::create(asio::any_io_executor executor,
                                             std::shared_ptr<transport::Transport> transport,
                                             SwarmConfig config) {
    return std::shared_ptr<SwarmCore>(
        new SwarmCore(std::move(executor), std::move(transport), config));
}

SwarmCore::SwarmCore(asio::any_io_executor executor,
                     std::shared_ptr<transport::Transport> transport, SwarmConfig config)
    : executor_(executor),
      strand_(util::make_strand(executor)),
      transport_(std::move(transport)),
      config_(config),
      local_peer_(transport_->local_peer()),
      inbox_(std::make_shared<Inbox>(strand_, kInboxCapacity)),
      notifier_(std::make_shared<Notifier>(strand_)),
      router_(inbound_router({}, inbox_, notifier_)),
      pool_(local_peer_,
            config.limits ? *config.limits : limits_for_descriptors(raise_descriptor_limit()),
            config.idle_connection_timeout) {}

SwarmCore::~SwarmCore() {
    shutdown();
}

Result<multiaddr::Multiaddr> SwarmCore::listen_on(const multiaddr::Multiaddr& addr) {
    auto l = transport_->listen(executor_, addr);
    if (!l) return std::unexpected(l.error());
    auto local = (*l)->local_addr();
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back({std::move(*l), nullptr, local});
    if (started_) start_listener(listeners_.back());
    return local;
}

std::vector<multiaddr::Multiaddr> SwarmCore::listen_addresses() const {
    std::vector<multiaddr::Multiaddr> out;
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) {
        auto tcp = multiaddr::try_to_tcp_addr(l.addr);
        if (!tcp || !tcp->ip.is_unspecified()) {
            out.push_back(l.addr);
            continue;
        }
        for (const auto& ip : local_interface_addresses(tcp->ip.is_v6())) {
            out.push_back(multiaddr::from_tcp_addr({ip, tcp->port}));
        }
    }
    return out;
}

void SwarmCore::set_inbound_protocols(std::vector<std::string> protocols) {
    router_ = inbound_router(protocols, inbox_, notifier_);
}

void SwarmCore::start() {
    if (started_ || shut_down_) return;
    started_ = true;
    std::lock_guard lock(listeners_mutex_);
    for (auto& l : listeners_) start_listener(l);
}

// Under listeners_mutex_.
void SwarmCore::start_listener(Listener& l) {
    l.acceptor = transport::Acceptor::start(transport_, std::move(l.listener), config_.acceptor);
    asio::co_spawn(executor_, take_inbound(l.acceptor, inbox_, notifier_, router_, inbound_),
                   asio::detached);
}

std::size_t SwarmCore::pending_inbound() const {
    std::size_t n = 0;
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) n += l.acceptor ? l.acceptor->pending() : 0;
    return n;
}

std::uint64_t SwarmCore::refused_inbound() const {
    std::uint64_t n = 0;
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) n += l.acceptor ? l.acceptor->refused() : 0;
    return n;
}

// Holds nothing of the swarm: the swarm's shutdown stops the acceptor, which ends this.
asio::awaitable<void> SwarmCore::take_inbound(std::shared_ptr<transport::Acceptor> acceptor,
                                              std::shared_ptr<Inbox> inbox,
                                              std::shared_ptr<Notifier> notifier,
                                              std::shared_ptr<const StreamRouter> router,
                                              std::shared_ptr<InboundStats> stats) {
    while (auto inbound = co_await acceptor->next()) {
        if (!inbound->connection) {
            ++stats->failed;
            continue;
        }
        auto conn = std::make_shared<const transport::Connection>(std::move(*inbound->connection));
        if (!inbox->is_open()) {
            conn->muxer->close();
            continue;
        }
        auto ex = conn->muxer->executor();
        // Served on the connection's own strand.
        asio::co_spawn(ex, adopt(std::move(conn), std::nullopt, inbox, notifier, router),
                       asio::detached);
    }
    log::debug(kLogTarget, "listener {} stopped", acceptor->local_addr().to_string());
}

Result<std::uint64_t> SwarmCore::dial(const DialOpts& opts,
                                      std::vector<multiaddr::Multiaddr> addresses) {
    auto id = pool_.request_dial(opts, std::move(addresses), Clock::now());
    if (!id) {
        if (id.error().reason != Refused::dial_condition) {
            log::debug(kLogTarget, "dial {} refused: {}",
                       opts.peer ? opts.peer->to_base58() : "(no peer)", id.error().text);
        }
        ErrorKind kind = ErrorKind::refused;
        switch (id.error().reason) {
            case Refused::shut_down:
                kind = ErrorKind::closed;
                break;
            case Refused::local_peer:
            case Refused::no_addresses:
                kind = ErrorKind::invalid_input;
                break;
            default:
                break;
        }
        return fail(kind, std::move(id.error().text));
    }
    start_dials();
    return *id;
}

void SwarmCore::start_dials() {
    for (auto& d : pool_.dials_to_start(Clock::now())) {
        asio::co_spawn(util::make_strand(executor_),
                       dial_task(transport_, inbox_, notifier_, router_, d.id, std::move(d.peer),
                                 std::move(d.addresses),
                                 std::max<std::size_t>(1, config_.dial_concurrency_factor)),
                       asio::detached);
    }
}

asio::awaitable<void> SwarmCore::dial_task(std::shared_ptr<transport::Transport> transport,
                                           std::shared_ptr<Inbox> inbox,
                                           std::shared_ptr<Notifier> notifier,
                                           std::shared_ptr<const StreamRouter> router,
                                           std::uint64_t dial, std::optional<crypto::PeerId> peer,
                                           std::vector<multiaddr::Multiaddr> addresses,
                                           std::size_t concurrency) {
    // Up to `concurrency` attempts at once, all on this strand; the first connection
    // wins and later ones are closed.
    struct State {
        std::vector<multiaddr::Multiaddr> addresses;
        std::size_t next = 0;
        std::optional<transport::Connection> winner;
        std::string errors;
        bool timed_out = false;
        std::optional<ErrorKind> kind;  // shared by every attempt's error, else other
    };
    auto state = std::make_shared<State>();
    state->addresses = std::move(addresses);
    auto ex = co_await asio::this_coro::executor;
    // Each attempt's connection gets a strand of its own on the io_context beneath this
    // one (its results come back here): a strand nested in this one would serialise
    // nothing more, and costs an allocation for every executor made from it.
    auto io = util::io_executor_of(ex);
    auto worker = [](std::shared_ptr<State> s, std::shared_ptr<transport::Transport> t,
                     asio::any_io_executor io) -> asio::awaitable<void> {
        while (!s->winner && s->next < s->addresses.size()) {
            const auto addr = s->addresses[s->next++];
            auto conn = co_await t->dial(io, addr);
            if (!conn) {
                if (!s->errors.empty()) s->errors += "; ";
                s->errors += addr.to_string() + ": " + conn.error().message;
                if (conn.error().kind == ErrorKind::timeout) s->timed_out = true;
                s->kind = (!s->kind || *s->kind == conn.error().kind) ? conn.error().kind
                                                                      : ErrorKind::other;
                continue;
            }
            if (s->winner) {
                conn->muxer->close();
                co_return;
            }
            s->winner = std::move(*conn);
        }
    };
    const std::size_t n = std::min(concurrency, state->addresses.size());
    // Each worker signals completion through a channel of one per worker; simplest is to
    // run them as a group and wait for all.
    auto remaining = std::make_shared<std::size_t>(n);
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < n; ++i) {
        asio::co_spawn(ex, worker(state, transport, io),
                       [remaining, &all_done](std::exception_ptr) {
                           if (--*remaining == 0) all_done.cancel();
                       });
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->winner) {
        Input failed = input::DialFailed{dial, peer, state->errors, state->timed_out,
                                         state->kind.value_or(ErrorKind::other)};
        co_await deliver(*inbox, *notifier, std::move(failed));
        co_return;
    }
    auto conn = std::make_shared<const transport::Connection>(std::move(*state->winner));
    auto conn_ex = conn->muxer->executor();
    // Serve on the connection's own strand, as for an inbound one.
    asio::co_spawn(
        conn_ex,
        adopt(std::move(conn), dial, std::move(inbox), std::move(notifier), std::move(router)),
        asio::detached);
}

bool SwarmCore::close_connection(const ConnectionId& id) {
    auto conn = pool_.find(id);
    if (!conn) return false;
    conn->muxer->close();
    return true;
}

std::optional<Input> SwarmCore::try_take_input() {
    std::optional<Input> out;
    inbox_->try_receive([&out](boost::system::error_code ec, Input in) {
        if (!ec) out = std::move(in);
    });
    return out;
}

asio::awaitable<void> SwarmCore::wait_input(std::optional<Clock::time_point> deadline) {
    if (shut_down_) co_return;
    co_await notifier_->wait(deadline);
}

std::optional<SwarmEvent> SwarmCore::apply(const Input& in) {
    auto applied = pool_.apply(in, Clock::now());
    if (applied.close) applied.close->muxer->close();
    // A dial ended (or a connection arrived that a waiting dial no longer needs).
    if (std::holds_alternative<input::Established>(in) ||
        std::holds_alternative<input::DialFailed>(in)) {
        start_dials();
    }
    return std::move(applied.event);
}

std::optional<Clock::time_point> SwarmCore::close_idle(
    Clock::time_point now, const std::function<bool(const ConnectionId&)>& keep_alive) {
    std::optional<Clock::time_point> next;
    auto idle = pool_.idle(
        now, keep_alive, [](const ConnectionRef& c) { return !c->muxer || c->muxer->is_closed(); },
        next);
    for (const auto& conn : idle) conn->muxer->close();
    if (auto summary = pool_.refusal_summary(now))
        log::info(kLogTarget, "refused in the last minute: {}", *summary);
    return next;
}

void SwarmCore::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    {
        std::lock_guard lock(listeners_mutex_);
        for (auto& l : listeners_) {
            if (l.acceptor) l.acceptor->stop();
            if (l.listener) l.listener->close();
        }
    }
    for (const auto& conn : pool_.shut_down()) conn->muxer->close();
    inbox_->close();
    notifier_->notify();
}

}  // namespace networking::swarm
