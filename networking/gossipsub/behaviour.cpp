#include "networking/gossipsub/behaviour.h"

#include "networking/gossipsub/frame_io.h"
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/pre_verify.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/util/lazy_deque.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace networking::gossipsub {

namespace {

constexpr auto kTarget = log_targets::kGossipsubBehaviour;
// A connection's inbox keeps its buffer (a deque) only while RPCs wait in it: Asio's
// default allocates one with the channel, and a quiet connection would hold it for
// nothing, once per overlay.
template <typename... Signatures>
struct ReleasingChannelTraits : asio::experimental::channel_traits<Signatures...> {
    template <typename... Other>
    struct rebind {
        using other = ReleasingChannelTraits<Other...>;
    };
    template <typename Element>
    struct container {
        using type = util::ReleasingDeque<Element>;
    };
};
using Inbox =
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, ReleasingChannelTraits<>,
                                                 void(boost::system::error_code, Rpc)>;
using StreamPtr = std::shared_ptr<transport::ByteStream>;

// The connections whose readers queued RPCs since poll() last looked: poll() visits
// those only, not every connection (a node polls for each RPC it receives, and a
// sweep over all its connections each time grows with the cluster). Thread-safe.
class ReadyList {
  public:
    void push(const swarm::ConnectionId& id) {
        std::lock_guard lock(mutex_);
        ids_.push_back(id);
    }
    // Appends what was pushed since the last call to `out`, in order.
    void take_into(std::deque<swarm::ConnectionId>& out) {
        std::vector<swarm::ConnectionId> ids;
        {
            std::lock_guard lock(mutex_);
            ids.swap(ids_);
        }
        for (auto& id : ids) out.push_back(std::move(id));
    }

  private:
    std::mutex mutex_;
    std::vector<swarm::ConnectionId> ids_;  // each connection at most once (Inbound::listed)
};

// What one connection's reader hands to poll(): its RPCs, and its place on the ready
// list. Thread-safe; the reader holds only this (never the Conn), so a Conn and its
// strand-bound timer are always destroyed on the strand.
struct Inbound {
    Inbound(asio::any_io_executor executor, swarm::ConnectionId conn,
            std::shared_ptr<ReadyList> list)
        : rpcs(std::move(executor), kMaxPendingRpcsPerConnection),
          id(std::move(conn)),
          ready(std::move(list)) {}

    Inbox rpcs;
    const swarm::ConnectionId id;
    const std::shared_ptr<ReadyList> ready;
    // On the ready list, or about to be looked at. The reader sets it after queuing; poll()
    // clears it before it takes RPCs, so one queued after that lists the connection again.
    std::atomic<bool> listed{false};

    void mark() {
        if (!listed.exchange(true)) ready->push(id);
    }
};

// The piece of a frame written at once; each one that completes counts as progress for
// kWriteStallTimeout. Most frames fit in one.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Small frames queued for one peer are gathered up to this many bytes per write.
constexpr std::size_t kBatchBytes = 64 * 1024;

std::uint64_t unix_nanos() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::optional<ProtocolVersion> version_of(const Config& config, const std::string& protocol) {
    for (const auto& p : config.protocols)
        if (p.id == protocol) return p.version;
    return std::nullopt;
}

}  // namespace

// Where our outbound stream on a connection stands.
enum class Outbound {
    unused,    // not the connection we send on
    opening,   // opening and negotiating a stream
    open,      // a stream carries our frames
    waiting,   // the last attempt failed; the next one is due after a short delay
    given_up,  // kOutboundStreamAttempts failed in a row: none on this connection
};

struct Conn {
    swarm::ConnectionId id;
    crypto::PeerId peer;
    bool outbound = false;
    swarm::StreamOpenerPtr opener;
    // Strand-only fields.
    StreamPtr inbound;                 // the reader's stream while the reader runs
    std::uint64_t inbound_serial = 0;  // which reader `inbound` belongs to
    StreamPtr outbound_stream;         // the writer's stream while it is open
    // Set when the peer closed or reset that stream: how.
    std::optional<std::string> outbound_ended;
    Outbound outbound_state = Outbound::unused;
    std::size_t failures = 0;  // outbound attempts failed in a row
    // When the write in progress on our stream began; set only while one is pending.
    std::optional<Instant> writing_since;
    bool stalled = false;  // the last stream was closed because a write made no progress
    // An RPC the verification budget stopped part way; routed on before the inbox.
    // Boxed: an RPC is large, and a connection holds one only while the budget is short.
    std::unique_ptr<InboundRpc> partial;
    bool closed = false;
    asio::steady_timer wake;  // the writer waits on it
    // Reader -> poll(), thread-safe.
    std::shared_ptr<Inbound> inbox;

    Conn(asio::any_io_executor strand, swarm::StreamOpenerPtr o)
        : id(o->id()),
          peer(o->peer()),
          outbound(o->outbound()),
          opener(std::move(o)),
          wake(strand) {}

    // Whether a gossip stream is open on the connection or ours is being (re)opened.
    bool has_streams() const {
        return inbound || outbound_state == Outbound::opening || outbound_state == Outbound::open ||
               outbound_state == Outbound::waiting;
    }

    void close_streams() {
        closed = true;
        if (inbound) inbound->close();
        if (outbound_stream) outbound_stream->close();
        wake.cancel();
        if (inbox) inbox->rpcs.close();
    }
};

struct Behaviour::State : std::enable_shared_from_this<Behaviour::State> {
    asio::any_io_executor strand;
    Router router;
    std::function<void()> wake_swarm;
    std::map<swarm::ConnectionId, std::shared_ptr<Conn>> conns;
    std::map<crypto::PeerId, std::vector<swarm::ConnectionId>>
        peer_conns;  // first = the one we send on
    Instant next_heartbeat;
    bool stopped = false;
    // Connections with RPCs to route, in turn: the one whose RPCs spent the last poll's
    // budget first, then those listed since (strand only).
    std::shared_ptr<ReadyList> ready = std::make_shared<ReadyList>();
    std::deque<swarm::ConnectionId> to_route;
    std::size_t busiest_poll = 0;  // the most signature checks a poll has run
    // What the readers need to check signatures before the router (thread-safe).
    std::shared_ptr<CheckedMessages> checked = std::make_shared<CheckedMessages>();

    State(asio::any_io_executor s, crypto::Ed25519Keypair key, Config config)
        : strand(std::move(s)),
          router(std::move(key), std::move(config), unix_nanos(), std::random_device{}()),
          next_heartbeat(std::chrono::steady_clock::now() +
                         router.config().heartbeat_initial_delay) {}

    std::vector<std::string> protocols() const {
        std::vector<std::string> out;
        for (const auto& p : router.config().protocols) out.push_back(p.id);
        return out;
    }

    bool live(const Conn& conn) const { return !stopped && !conn.closed; }

    // A connection's streams changed: the swarm asks keep_alive() again.
    void streams_changed() const {
        if (wake_swarm) wake_swarm();
    }

    void start_writer(const std::shared_ptr<Conn>& conn) {
        if (conn->outbound_state != Outbound::unused) return;
        conn->outbound_state = Outbound::opening;
        asio::co_spawn(strand, writer(shared_from_this(), conn), asio::detached);
    }

    // Wakes the writers of peers that have new frames.
    void flush() {
        for (const auto& peer : router.take_peers_with_output()) {
            auto it = peer_conns.find(peer);
            if (it == peer_conns.end() || it->second.empty()) continue;
            conns.at(it->second.front())->wake.cancel();
        }
    }

    // The reader of `serial` has stopped; its stream no longer counts.
    void inbound_ended(const swarm::ConnectionId& id, std::uint64_t serial) {
        auto it = conns.find(id);
        if (it == conns.end() || it->second->inbound_serial != serial || !it->second->inbound)
            return;
        it->second->inbound = nullptr;
        streams_changed();
    }

    // Our outbound stream for the life of the connection: opened at once, and opened again
    // after it fails or ends, up to kOutboundStreamAttempts failures in a row.
    static asio::awaitable<void> writer(std::shared_ptr<State> self, std::shared_ptr<Conn> conn) {
        bool reopening = false;  // a stream was open before: what it carried may be lost
        while (self->live(*conn)) {
            conn->outbound_state = Outbound::opening;
            auto ids = self->protocols();  // a named local (GCC 12, networking/README.md)
            auto negotiated = co_await conn->opener->open(std::move(ids));
            if (!self->live(*conn)) {
                if (negotiated) negotiated->stream->close();
                break;
            }
            std::string why;
            if (negotiated) {
                const auto opened_at = std::chrono::steady_clock::now();
                // The peer may have missed our subscriptions with the stream that failed.
                if (reopening) self->router.announce_subscriptions(conn->peer, opened_at);
                reopening = true;
                why = co_await send(self, conn, std::move(*negotiated));
                if (!self->live(*conn)) break;
                // A stream the peer stopped reading is a failed attempt, however long it
                // lasted: a peer that never reads ends up with none.
                if (!conn->stalled &&
                    std::chrono::steady_clock::now() - opened_at >= kOutboundStreamSettled) {
                    // It worked: this end is no failed attempt, and the count starts over.
                    conn->failures = 0;
                    log::debug(kTarget, "[{}] gossip stream to {} ended: {}; opening another",
                               conn->id, conn->peer.to_base58(), why);
                    conn->outbound_state = Outbound::waiting;
                    co_await pause(conn, kOutboundStreamRetryDelay);
                    continue;
                }
            } else {
                why = negotiated.error().message;
            }
            if (++conn->failures >= kOutboundStreamAttempts) {
                conn->outbound_state = Outbound::given_up;
                log::debug(
                    kTarget,
                    "[{}] no gossip stream to {} after {} attempts (last: {}); giving up on it",
                    conn->id, conn->peer.to_base58(), conn->failures, why);
                self->streams_changed();
                co_return;
            }
            // The peer speaks none of our ids, or the stream failed: it stays connected,
            // and we try again shortly.
            log::debug(kTarget, "[{}] gossip stream to {} failed (attempt {} of {}): {}", conn->id,
                       conn->peer.to_base58(), conn->failures, kOutboundStreamAttempts, why);
            conn->outbound_state = Outbound::waiting;
            co_await pause(conn, kOutboundStreamRetryDelay);
        }
    }

    // Writes the peer's frames on `n` until the stream fails or ends, or the connection
    // closes; why it stopped.
    static asio::awaitable<std::string> send(std::shared_ptr<State> self,
                                             std::shared_ptr<Conn> conn,
                                             transport::multistream::Negotiated n) {
        if (auto v = version_of(self->router.config(), n.protocol))
            self->router.set_peer_protocol(conn->peer, *v);
        StreamPtr stream = std::move(n.stream);
        conn->outbound_stream = stream;
        conn->outbound_ended.reset();
        conn->outbound_state = Outbound::open;
        conn->stalled = false;
        asio::co_spawn(stream->executor(), watch(self->strand, conn, stream), asio::detached);
        std::string why;
        while (self->live(*conn) && !conn->outbound_ended && why.empty()) {
            why = co_await write_queued(self, conn, *stream);
            if (!self->live(*conn) || conn->outbound_ended || !why.empty()) break;
            // Nothing suspends between the empty queue write_queued found and this wait
            // (its return resumes this frame at once): no lost wake-up.
            conn->wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (conn->stalled)
            why = "no write progress for " + std::to_string(kWriteStallTimeout.count()) + " s";
        if (why.empty()) why = conn->outbound_ended.value_or("the connection closed");
        conn->outbound_stream = nullptr;
        conn->outbound_ended.reset();
        stream->close();
        co_return why;
    }

    // Writes the peer's queued frames on `stream` until the queue is empty, the connection
    // closes or the stream ends; empty, or why the stream failed. A coroutine of its own:
    // what a write needs (the batch buffer above all) lives in its frame only while frames
    // go out, and the writer waits for the next ones without it.
    static asio::awaitable<std::string> write_queued(std::shared_ptr<State> self,
                                                     std::shared_ptr<Conn> conn,
                                                     transport::ByteStream& stream) {
        Bytes batch;    // small frames queued together, written as one
        Frame carried;  // taken from the queue but too large to join the batch
        while (!conn->outbound_ended) {
            Frame frame =
                carried ? std::move(carried)
                        : self->router.next_frame(conn->peer, std::chrono::steady_clock::now());
            carried = nullptr;
            if (!frame) break;
            // Frames already queued behind a small one go out with it: one write
            // through yamux, Noise and the socket instead of one each.
            std::span<const std::uint8_t> out(*frame);
            if (frame->size() < kBatchBytes) {
                batch.assign(frame->begin(), frame->end());
                for (;;) {
                    Frame more =
                        self->router.next_frame(conn->peer, std::chrono::steady_clock::now());
                    if (!more) break;
                    if (batch.size() + more->size() > kBatchBytes) {
                        carried = std::move(more);
                        break;
                    }
                    batch.insert(batch.end(), more->begin(), more->end());
                }
                out = batch;
            }
            // Written in pieces, each restarting the stall clock: a large frame to a
            // slow reader makes progress, one to a peer that stopped reading does not.
            Result<void> written;
            for (std::size_t at = 0; at < out.size() && written && self->live(*conn);
                 at += kWriteChunk) {
                conn->writing_since = std::chrono::steady_clock::now();
                written = co_await stream.write_all(
                    out.subspan(at, std::min(kWriteChunk, out.size() - at)));
            }
            batch.clear();
            conn->writing_since.reset();
            if (!self->live(*conn)) break;
            if (!written) co_return "write failed: " + written.error().message;
        }
        co_return std::string();
    }

    // Tells the writer when the peer closes or resets our outbound stream, which it would
    // otherwise learn only at its next write. The peer sends nothing on it; anything it
    // sends anyway is dropped. It waits on the stream's own executor (its connection's
    // strand), where reading takes no hop, and reports on the swarm's strand; it holds
    // the Conn only weakly, so that the Conn is still destroyed on that strand.
    static asio::awaitable<void> watch(asio::any_io_executor strand, std::weak_ptr<Conn> weak,
                                       StreamPtr stream) {
        std::string how;
        for (;;) {
            // Waits without the buffer: it is taken only when there is something to drop.
            auto ready = co_await stream->wait_readable();
            if (!ready) {
                how = ready.error().message;
                break;
            }
            auto r = co_await drop_some(*stream);
            if (!r) {
                how = r.error().message;
                break;
            }
            if (*r == 0) {
                how = "the peer closed it";
                break;
            }
        }
        asio::post(strand, [weak = std::move(weak), stream = std::move(stream),
                            how = std::move(how)]() mutable {
            auto conn = weak.lock();
            // Gone, or the writer is done with this stream already.
            if (!conn || conn->outbound_stream != stream) return;
            conn->outbound_ended = std::move(how);
            conn->wake.cancel();
        });
    }

    // Reads what `stream` has (0 at its end) and drops it.
    static asio::awaitable<Result<std::size_t>> drop_some(transport::ByteStream& stream) {
        std::array<std::uint8_t, 256> sink{};
        co_return co_await stream.read_some(sink);
    }

    // Waits `delay` on the writer's timer; early only when the connection closes.
    static asio::awaitable<void> pause(std::shared_ptr<Conn> conn, Duration delay) {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!conn->closed && std::chrono::steady_clock::now() < until) {
            conn->wake.expires_at(until);
            boost::system::error_code ec;
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Routes received RPCs within the poll's verification budget, one connection after
    // another, starting after the one that spent the last poll's budget. What is left
    // waits in `partial` and the inboxes (whose readers then wait too); the swarm is woken
    // so that the next poll comes right after the others have had their turn.
    void route_inbound(Instant now) {
        router.set_verification_budget(kMaxVerificationsPerPoll);
        ready->take_into(to_route);
        while (!to_route.empty()) {
            auto it = conns.find(to_route.front());
            if (it == conns.end()) {  // closed since it was listed
                to_route.pop_front();
                continue;
            }
            if (!route_connection(*it->second, now)) {
                if (wake_swarm) wake_swarm();
                return;
            }
            to_route.pop_front();
        }
    }

    // False when the budget ran out on this connection.
    bool route_connection(Conn& conn, Instant now) {
        if (conn.inbox) conn.inbox->listed.store(false);
        if (conn.partial) {
            if (!router.route_rpc(conn.peer, *conn.partial, now)) return false;
            conn.partial.reset();
        }
        // At most the channel's capacity per connection per poll, so one busy peer
        // cannot hold the others up.
        for (std::size_t i = 0; i < kMaxPendingRpcsPerConnection; ++i) {
            std::optional<Rpc> rpc;
            if (!conn.inbox || !conn.inbox->rpcs.try_receive(
                                   [&](boost::system::error_code, Rpc r) { rpc = std::move(r); }))
                break;
            if (!rpc) continue;
            InboundRpc in{std::move(*rpc)};
            if (!router.route_rpc(conn.peer, in, now)) {
                conn.partial = std::make_unique<InboundRpc>(std::move(in));
                return false;
            }
        }
        return true;
    }

    // Peers that reached the invalid-message limit: their inbound streams close, and what
    // they had queued is dropped unread.
    void cut_offenders() {
        for (const auto& peer : router.take_peers_to_cut()) {
            auto it = peer_conns.find(peer);
            if (it == peer_conns.end()) continue;
            for (const auto& id : it->second) {
                Conn& conn = *conns.at(id);
                conn.partial.reset();
                if (conn.inbound) conn.inbound->close();
                if (conn.inbox)
                    while (conn.inbox->rpcs.try_receive([](boost::system::error_code, Rpc) {})) {
                    }
            }
        }
    }

    // Closes our streams whose write has made no progress for kWriteStallTimeout; the
    // pending write then fails and the writer counts a failed attempt.
    void close_stalled_writers(Instant now) {
        for (auto& [_, conn] : conns) {
            if (!conn->writing_since || now - *conn->writing_since < kWriteStallTimeout ||
                !conn->outbound_stream)
                continue;
            log::debug(kTarget, "[{}] {} has not read our gossip for {} s; closing the stream",
                       conn->id, conn->peer.to_base58(), kWriteStallTimeout.count());
            conn->stalled = true;
            conn->writing_since.reset();
            conn->outbound_stream->close();
        }
    }

    enum class Queued { yes, undecodable, closed };
    // Decodes one RPC body, checks what `verifier` should and puts the RPC in the inbox. A
    // coroutine of its own, so that the RPC and the wait for room in the inbox take no space
    // in the reader's frame while its stream is quiet.
    static asio::awaitable<Queued> enqueue(Inbound& inbox, PreVerifier& verifier,
                                           const swarm::ConnectionId& id, const Bytes& body) {
        auto rpc = decode_rpc(body);
        if (!rpc) {
            // The framing is intact, so only this RPC is lost; the stream goes on.
            log::debug(kTarget, "[{}] undecodable RPC: {}", id, rpc.error().message);
            co_return Queued::undecodable;
        }
        verifier.check(*rpc);
        // Straight into the inbox while it has room; waiting (and the round through
        // the scheduler that costs) only when it is full or closed.
        if (!inbox.rpcs.try_send(boost::system::error_code{}, std::move(*rpc))) {
            boost::system::error_code ec;
            co_await inbox.rpcs.async_send(boost::system::error_code{}, std::move(*rpc),
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Queued::closed;  // connection closed or behaviour gone
        }
        inbox.mark();
        co_return Queued::yes;
    }

    // Runs on the connection's executor: reads frames, decodes them and queues the RPCs;
    // `ended` runs once it stops.
    static asio::awaitable<void> reader(std::shared_ptr<Inbound> inbox, swarm::ConnectionId id,
                                        StreamPtr stream, std::size_t max_frame,
                                        std::shared_ptr<CheckedMessages> checked,
                                        std::function<void()> wake_swarm,
                                        std::function<void()> ended) {
        FrameReader frames(max_frame);
        PreVerifier verifier(std::move(checked));
        for (;;) {
            // Between frames the reader waits here, not inside FrameReader::next: a quiet
            // stream then holds no frame of that coroutine either.
            if (frames.buffered() == 0) {
                auto ready = co_await stream->wait_readable();
                if (!ready) {
                    log::debug(kTarget, "[{}] inbound gossip stream ends: {}", id,
                               ready.error().message);
                    break;
                }
            }
            auto body = co_await frames.next(*stream);
            if (!body) {
                log::debug(kTarget, "[{}] inbound gossip stream ends: {}", id,
                           body.error().message);
                break;
            }
            if (!*body) break;  // the peer closed its stream
            const auto queued = co_await enqueue(*inbox, verifier, id, **body);
            if (queued == Queued::closed) break;
            if (queued == Queued::yes && wake_swarm) wake_swarm();
        }
        stream->close();
        ended();
    }
};

Behaviour::Behaviour(asio::any_io_executor executor, crypto::Ed25519Keypair keypair, Config config)
    : state_(std::make_shared<State>(std::move(executor), std::move(keypair), std::move(config))) {}

Behaviour::~Behaviour() {
    state_->stopped = true;
    for (auto& [_, conn] : state_->conns) conn->close_streams();
    state_->conns.clear();
    state_->peer_conns.clear();
}

void Behaviour::attach(const swarm::SwarmContext& context) {
    state_->wake_swarm = context.wake;
}

std::vector<std::string> Behaviour::inbound_protocols() const {
    return state_->protocols();
}

const crypto::PeerId& Behaviour::local_peer() const {
    return state_->router.local_peer();
}
const Router& Behaviour::router() const {
    return state_->router;
}
std::size_t Behaviour::busiest_poll() const {
    return state_->busiest_poll;
}

void Behaviour::on_swarm_event(const swarm::SwarmEvent& event) {
    auto& s = *state_;
    if (const auto* up = std::get_if<swarm::ConnectionEstablished>(&event)) {
        if (s.stopped || s.conns.contains(up->connection)) return;
        auto conn = std::make_shared<Conn>(s.strand, up->opener);
        s.conns.emplace(up->connection, conn);
        auto& list = s.peer_conns[up->peer];
        list.push_back(up->connection);
        if (list.size() > 1) return;
        s.router.add_peer(up->peer, conn->outbound, std::chrono::steady_clock::now());
        // The first connection carries our outbound stream, opened right away rather than
        // when the first frame is due: peers that run no identify wait for our stream to
        // learn that we speak gossip at all.
        s.start_writer(conn);
        return;
    }
    if (const auto* down = std::get_if<swarm::ConnectionClosed>(&event)) {
        auto it = s.conns.find(down->connection);
        if (it == s.conns.end()) return;
        auto conn = it->second;
        s.conns.erase(it);
        conn->close_streams();
        auto& list = s.peer_conns[conn->peer];
        const bool was_sender = !list.empty() && list.front() == conn->id;
        std::erase(list, conn->id);
        if (list.empty()) {
            s.peer_conns.erase(conn->peer);
            s.router.remove_peer(conn->peer);
        } else if (was_sender) {
            s.start_writer(s.conns.at(list.front()));
        }
    }
}

void Behaviour::on_inbound_stream(const swarm::StreamOpenerPtr& opener, const std::string& protocol,
                                  transport::ByteStreamPtr stream) {
    auto& s = *state_;
    auto it = s.conns.find(opener->id());
    if (s.stopped || it == s.conns.end()) {
        stream->close();
        return;
    }
    auto& conn = it->second;
    if (s.router.penalised(conn->peer, std::chrono::steady_clock::now())) {
        // Still serving its penalty for invalid messages: no new stream either.
        stream->close();
        return;
    }
    if (auto v = version_of(s.router.config(), protocol))
        s.router.set_peer_protocol(conn->peer, *v);
    // One inbound stream per connection: a newer one replaces the old, so a peer opening
    // streams in a loop holds one reader, not many.
    if (conn->inbound) conn->inbound->close();
    StreamPtr shared = std::move(stream);
    conn->inbound = shared;
    const auto serial = ++conn->inbound_serial;
    auto executor = shared->executor();
    if (!conn->inbox) conn->inbox = std::make_shared<Inbound>(executor, conn->id, s.ready);
    // Back on the strand: the reader's stream stops counting once it has ended.
    auto ended = [weak = std::weak_ptr<State>(state_), strand = s.strand, id = conn->id, serial] {
        asio::post(strand, [weak, id, serial] {
            if (auto self = weak.lock()) self->inbound_ended(id, serial);
        });
    };
    asio::co_spawn(executor,
                   State::reader(conn->inbox, conn->id, shared, s.router.config().max_transmit_size,
                                 s.checked, s.wake_swarm, std::move(ended)),
                   asio::detached);
}

bool Behaviour::keep_alive(const swarm::ConnectionId& id) const {
    auto it = state_->conns.find(id);
    return it != state_->conns.end() && it->second->has_streams();
}

std::optional<swarm::Clock::time_point> Behaviour::next_deadline() const {
    return state_->next_heartbeat;
}

std::optional<swarm::ToSwarm<MessageEvent>> Behaviour::poll(swarm::Clock::time_point now) {
    auto& s = *state_;
    s.route_inbound(now);
    s.busiest_poll =
        std::max(s.busiest_poll, kMaxVerificationsPerPoll - s.router.verification_budget());
    s.cut_offenders();
    if (now >= s.next_heartbeat) {
        s.router.heartbeat(now);
        s.close_stalled_writers(now);
        s.next_heartbeat += s.router.config().heartbeat_interval;
        if (s.next_heartbeat <= now)
            s.next_heartbeat = now + s.router.config().heartbeat_interval;  // fell behind
    }
    s.flush();
    if (auto e = s.router.poll_event()) return swarm::ToSwarm<MessageEvent>{std::move(*e)};
    return std::nullopt;
}

std::expected<bool, SubscriptionError> Behaviour::subscribe(const std::string& topic) {
    auto r = state_->router.subscribe(topic, std::chrono::steady_clock::now());
    if (r && *r) state_->checked->subscribed(topic);
    state_->flush();
    return r;
}

bool Behaviour::unsubscribe(const std::string& topic) {
    const bool r = state_->router.unsubscribe(topic, std::chrono::steady_clock::now());
    if (r) state_->checked->unsubscribed(topic);
    state_->flush();
    return r;
}

std::expected<MessageId, PublishError> Behaviour::publish(const std::string& topic, Bytes data) {
    auto r = state_->router.publish(topic, std::move(data), std::chrono::steady_clock::now());
    state_->flush();
    return r;
}

std::unique_ptr<Behaviour> gossipsub_behaviour(asio::any_io_executor executor,
                                               const crypto::Ed25519Keypair& keypair,
                                               std::optional<std::string_view> prefix) {
    auto config = overlay_config(prefix);
    if (!config) {
        // Only constants reach here: the prefixes the program uses are valid names.
        log::error(kTarget, "the configuration should always be valid");
        std::abort();
    }
    return std::make_unique<Behaviour>(std::move(executor), keypair.clone(), std::move(*config));
}

}  // namespace networking::gossipsub
