#include "networking/swarm/swarm_core.h"

#include "networking/multiaddr/ext.h"
#include "networking/swarm/handler.h"
#include "networking/swarm/stream_router.h"
#include "networking/transport/acceptor.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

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
                            std::shared_ptr<SwarmCore::Inbox> inbox, std::shared_ptr<Notifier> notifier,
                            std::shared_ptr<const std::vector<std::string>> protocols) {
    // Inputs are named locals: GCC 12 mishandles braced temporaries in co_await
    // (networking/README.md).
    Input established = input::Established{conn, dial};
    if (!co_await deliver(*inbox, *notifier, std::move(established))) {
        conn->muxer->close();
        co_return;
    }
    co_await serve_connection(std::move(conn), std::move(inbox), std::move(notifier), std::move(protocols));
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
    asio::post(strand_, [self = shared_from_this()] {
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

asio::awaitable<void> serve_connection(ConnectionRef conn, std::shared_ptr<SwarmCore::Inbox> inbox,
                                       std::shared_ptr<Notifier> notifier,
                                       std::shared_ptr<const std::vector<std::string>> protocols) {
    auto router = std::make_shared<StreamRouter>();
    for (const auto& protocol : *protocols) {
        router->add(protocol, [inbox, notifier, protocol](transport::ByteStreamPtr stream,
                                                std::shared_ptr<const transport::Connection> c)
                                  -> asio::awaitable<void> {
            // A stream the swarm is gone for is simply dropped (reset).
            Input in = input::Stream{std::move(c), protocol, std::move(stream)};
            co_await deliver(*inbox, *notifier, std::move(in));
        });
    }
    co_await StreamRouter::serve(router, conn);
    Input closed = input::Closed{std::move(conn)};
    co_await deliver(*inbox, *notifier, std::move(closed));
}

std::shared_ptr<SwarmCore> SwarmCore::create(asio::any_io_executor executor,
                                             std::shared_ptr<transport::Transport> transport,
                                             SwarmConfig config) {
    return std::shared_ptr<SwarmCore>(new SwarmCore(std::move(executor), std::move(transport), config));
}

SwarmCore::SwarmCore(asio::any_io_executor executor, std::shared_ptr<transport::Transport> transport,
                     SwarmConfig config)
    : strand_(asio::make_strand(executor)),
      transport_(std::move(transport)),
      config_(config),
      local_peer_(transport_->local_peer()),
      inbox_(std::make_shared<Inbox>(strand_, kInboxCapacity)),
      notifier_(std::make_shared<Notifier>(strand_)),
      protocols_(std::make_shared<const std::vector<std::string>>()) {}

SwarmCore::~SwarmCore() { shutdown(); }

Result<multiaddr::Multiaddr> SwarmCore::listen_on(const multiaddr::Multiaddr& addr) {
    asio::any_io_executor strand = asio::make_strand(strand_.get_inner_executor());
    auto l = transport_->listen(strand, addr);
    if (!l) return std::unexpected(l.error());
    std::shared_ptr<transport::TcpListener> listener = std::move(*l);
    auto local = listener->local_addr();
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.push_back({listener, local, strand});
    }
    if (started_) {
        asio::co_spawn(strand, accept_loop(listener, transport_, inbox_, notifier_, protocols_), asio::detached);
    }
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
    protocols_ = std::make_shared<const std::vector<std::string>>(std::move(protocols));
}

void SwarmCore::start() {
    if (started_ || shut_down_) return;
    started_ = true;
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) {
        asio::co_spawn(l.strand, accept_loop(l.listener, transport_, inbox_, notifier_, protocols_), asio::detached);
    }
}

asio::awaitable<void> SwarmCore::accept_loop(std::shared_ptr<transport::TcpListener> listener,
                                             std::shared_ptr<transport::Transport> transport,
                                             std::shared_ptr<Inbox> inbox, std::shared_ptr<Notifier> notifier,
                                             std::shared_ptr<const std::vector<std::string>> protocols) {
    auto backoff = transport::kAcceptBackoffFirst;
    bool reported = false;  // one log line per spell of errors
    auto upgrading = std::make_shared<std::atomic<std::size_t>>(0);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto accepted = co_await listener->accept_or_code();
        if (!accepted) {
            const auto ec = accepted.error();
            // Only our own close ends accepting. Running out of descriptors (or buffers)
            // passes once connections close, so the listener waits and tries again,
            // longer each time; any other error gets the shortest pause so it cannot spin.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !inbox->is_open()) {
                log::debug(kLogTarget, "listener {} stopped: {}", listener->local_addr().to_string(), ec.message());
                co_return;
            }
            namespace errc = boost::system::errc;
            const bool shortage = ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
                                  ec == errc::no_buffer_space || ec == errc::not_enough_memory;
            if (!reported) {
                log::warn(kLogTarget, "accept on {}: {}; retrying", listener->local_addr().to_string(), ec.message());
                reported = true;
            }
            pause.expires_after(shortage ? backoff : transport::kAcceptBackoffFirst);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (shortage) backoff = std::min(backoff * 2, transport::kAcceptBackoffMax);
            continue;
        }
        backoff = transport::kAcceptBackoffFirst;
        reported = false;
        if (!inbox->is_open()) co_return;
        // Anyone on the LAN may open connections that never finish their handshake; past
        // the cap they are closed at once, so the upgrades already running (and the
        // descriptors) stay bounded and the listener keeps serving.
        if (upgrading->load() >= transport::kMaxPendingUpgrades) {
            log::debug(kLogTarget, "refusing {}:{}: {} upgrades in flight", accepted->remote.ip.to_string(),
                       accepted->remote.port, upgrading->load());
            accepted->stream->close();
            continue;
        }
        upgrading->fetch_add(1);
        auto ex = accepted->stream->executor();
        auto upgrade = [](std::shared_ptr<transport::Transport> transport, transport::TcpAccepted a,
                          std::shared_ptr<Inbox> inbox, std::shared_ptr<Notifier> notifier,
                          std::shared_ptr<const std::vector<std::string>> protocols,
                          std::shared_ptr<std::atomic<std::size_t>> upgrading) -> asio::awaitable<void> {
            // Counted out however the upgrade ends (a dropped frame included).
            std::shared_ptr<void> in_flight(nullptr, [upgrading](void*) { upgrading->fetch_sub(1); });
            auto conn = co_await transport->upgrade_inbound(std::move(a));
            in_flight.reset();
            if (!conn) co_return;  // the transport logged why
            co_await adopt(std::make_shared<const transport::Connection>(std::move(*conn)), std::nullopt,
                           std::move(inbox), std::move(notifier), std::move(protocols));
        };
        asio::co_spawn(ex, upgrade(transport, std::move(*accepted), inbox, notifier, protocols, upgrading),
                       asio::detached);
    }
}

bool SwarmCore::is_dialing(const crypto::PeerId& peer) const {
    for (const auto& [id, p] : dials_) {
        if (p && *p == peer) return true;
    }
    return false;
}

Result<void> SwarmCore::dial(const DialOpts& opts, std::vector<multiaddr::Multiaddr> addresses) {
    if (shut_down_) return fail("swarm is shut down");
    if (opts.peer) {
        const bool connected = is_connected(*opts.peer), dialing = is_dialing(*opts.peer);
        bool ok = true;
        switch (opts.condition) {
            case PeerCondition::disconnected_and_not_dialing: ok = !connected && !dialing; break;
            case PeerCondition::disconnected: ok = !connected; break;
            case PeerCondition::not_dialing: ok = !dialing; break;
            case PeerCondition::always: break;
        }
        if (!ok) return fail("dial condition was false");
        if (*opts.peer == local_peer_) return fail("dial to the local peer");
        for (auto& a : addresses) a = with_peer(a, *opts.peer);
    }
    if (addresses.empty()) return fail("no addresses to dial");
    const std::uint64_t id = next_dial_++;
    dials_[id] = opts.peer;
    asio::co_spawn(asio::make_strand(strand_.get_inner_executor()),
                   dial_task(transport_, inbox_, notifier_, protocols_, id, opts.peer, std::move(addresses),
                             std::max<std::size_t>(1, config_.dial_concurrency_factor)),
                   asio::detached);
    return {};
}

asio::awaitable<void> SwarmCore::dial_task(std::shared_ptr<transport::Transport> transport,
                                           std::shared_ptr<Inbox> inbox, std::shared_ptr<Notifier> notifier,
                                           std::shared_ptr<const std::vector<std::string>> protocols,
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
    };
    auto state = std::make_shared<State>();
    state->addresses = std::move(addresses);
    auto ex = co_await asio::this_coro::executor;
    auto worker = [](std::shared_ptr<State> s, std::shared_ptr<transport::Transport> t,
                     asio::any_io_executor ex) -> asio::awaitable<void> {
        while (!s->winner && s->next < s->addresses.size()) {
            const auto addr = s->addresses[s->next++];
            auto conn = co_await t->dial(ex, addr);
            if (!conn) {
                if (!s->errors.empty()) s->errors += "; ";
                s->errors += addr.to_string() + ": " + conn.error().message;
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
        asio::co_spawn(ex, worker(state, transport, ex), [remaining, &all_done](std::exception_ptr) {
            if (--*remaining == 0) all_done.cancel();
        });
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->winner) {
        Input failed = input::DialFailed{dial, peer, state->errors};
        co_await deliver(*inbox, *notifier, std::move(failed));
        co_return;
    }
    auto conn = std::make_shared<const transport::Connection>(std::move(*state->winner));
    auto conn_ex = conn->muxer->executor();
    // Serve on the connection's own strand, as for an inbound one.
    asio::co_spawn(conn_ex, adopt(std::move(conn), dial, std::move(inbox), std::move(notifier), std::move(protocols)),
                   asio::detached);
}

bool SwarmCore::close_connection(const ConnectionId& id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    it->second.conn->muxer->close();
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
    if (const auto* e = std::get_if<input::Established>(&in)) {
        std::optional<crypto::PeerId> dialled;
        if (e->dial) {
            if (auto d = dials_.find(*e->dial); d != dials_.end()) {
                dialled = d->second;
                dials_.erase(d);
            }
        }
        const auto& conn = e->conn;
        if (shut_down_) {
            conn->muxer->close();
            return std::nullopt;
        }
        if (conn->remote_peer == local_peer_) {
            // An address that leads back to this node (our own listener in a bootstrap
            // list): both of its ends arrive here. Never a peer: closed unannounced, and
            // the dialling end reported as a failed dial.
            log::debug(kLogTarget, "[{}] leads back to this node ({}); closing", conn->id,
                       conn->outbound ? "outbound" : "inbound");
            conn->muxer->close();
            if (e->dial) return DialFailure{dialled, std::string(kDialedSelf)};
            return std::nullopt;
        }
        auto& count = peers_[conn->remote_peer];
        const std::size_t others = count;
        ++count;
        connections_[conn->id] = Entry{conn, std::nullopt};
        log::debug(kLogTarget, "[{}] established with {} ({})", conn->id, conn->remote_peer.to_base58(),
                   conn->outbound ? "outbound" : "inbound");
        return ConnectionEstablished{conn->remote_peer, conn->id, stream_opener(conn), others};
    }
    if (const auto* c = std::get_if<input::Closed>(&in)) {
        auto it = connections_.find(c->conn->id);
        if (it == connections_.end()) return std::nullopt;
        connections_.erase(it);
        std::size_t remaining = 0;
        if (auto p = peers_.find(c->conn->remote_peer); p != peers_.end()) {
            remaining = p->second > 0 ? p->second - 1 : 0;
            if (remaining == 0) peers_.erase(p);
            else p->second = remaining;
        }
        log::debug(kLogTarget, "[{}] closed", c->conn->id);
        return ConnectionClosed{c->conn->remote_peer, c->conn->id, c->conn->remote_addr, c->conn->outbound,
                                remaining};
    }
    if (const auto* f = std::get_if<input::DialFailed>(&in)) {
        dials_.erase(f->dial);
        log::debug(kLogTarget, "dial {} failed: {}", f->peer ? f->peer->to_base58() : "(no peer)", f->error);
        return DialFailure{f->peer, f->error};
    }
    return std::nullopt;
}

std::optional<Clock::time_point> SwarmCore::close_idle(
    Clock::time_point now, const std::function<bool(const ConnectionId&)>& keep_alive) {
    std::optional<Clock::time_point> next;
    for (auto& [id, entry] : connections_) {
        if (entry.conn->muxer->is_closed()) continue;  // its Closed input is on the way
        if (keep_alive(id)) {
            entry.idle_since.reset();
            continue;
        }
        if (!entry.idle_since) entry.idle_since = now;
        const auto due = *entry.idle_since + config_.idle_connection_timeout;
        if (due <= now) {
            log::debug(kLogTarget, "[{}] idle; closing", id);
            entry.conn->muxer->close();
            continue;
        }
        if (!next || due < *next) next = due;
    }
    return next;
}

void SwarmCore::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    {
        std::lock_guard lock(listeners_mutex_);
        for (auto& l : listeners_) asio::post(l.strand, [listener = l.listener] { listener->close(); });
        listeners_.clear();
    }
    for (auto& [id, entry] : connections_) entry.conn->muxer->close();
    connections_.clear();
    peers_.clear();
    dials_.clear();
    inbox_->close();
    notifier_->notify();
}

}  // namespace networking::swarm
