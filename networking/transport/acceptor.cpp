#include "networking/transport/acceptor.h"

#include "networking/multiaddr/ext.h"
#include "networking/util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace networking::transport {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The process (or the system) is out of descriptors, buffers or memory: accepting again
// later can succeed.
bool is_shortage(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// Our own listener was closed: the only error that ends accepting.
bool is_closed(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

std::shared_ptr<Acceptor> Acceptor::start(std::shared_ptr<const Transport> transport,
                                          std::unique_ptr<TcpListener> listener,
                                          AcceptorOptions options) {
    auto self =
        std::shared_ptr<Acceptor>(new Acceptor(std::move(transport), std::move(listener), options));
    asio::co_spawn(
        self->strand_, [self] { return self->accept_loop(); }, asio::detached);
    return self;
}

Acceptor::Acceptor(std::shared_ptr<const Transport> transport,
                   std::unique_ptr<TcpListener> listener, AcceptorOptions options)
    : transport_(std::move(transport)),
      options_(options),
      local_addr_(listener->local_addr()),
      strand_(asio::make_strand(listener->executor())),
      listener_(std::move(listener)),
      backoff_(strand_),
      outcomes_(strand_.get_inner_executor(), kInboundQueueDepth) {}

Acceptor::~Acceptor() = default;

asio::awaitable<void> Acceptor::accept_loop() {
    auto backoff = kAcceptBackoffFirst;
    bool reported = false;  // one log line per spell of shortage
    while (!stopped_) {
        auto accepted = co_await listener_->accept_or_code();
        if (stopped_) break;
        if (!accepted) {
            const auto ec = accepted.error();
            if (is_closed(ec)) break;
            ++accept_errors_;
            if (!reported) {
                log::warn(kTransportLogTarget, "accept on {}: {}; retrying{}",
                          local_addr_.to_string(), ec.message(),
                          is_shortage(ec) ? " with backoff" : "");
                reported = true;
            }
            // A shortage waits; anything else (a connection that failed while queued)
            // is retried after the shortest pause, so an odd error cannot spin us.
            backoff_.expires_after(is_shortage(ec) ? backoff : kAcceptBackoffFirst);
            backing_off_ = true;
            co_await backoff_.async_wait(kNoThrow);
            backing_off_ = false;
            if (is_shortage(ec)) backoff = std::min(backoff * 2, kAcceptBackoffMax);
            continue;
        }
        backoff = kAcceptBackoffFirst;
        reported = false;
        if (pending_.load() >= options_.max_pending) {
            // Closed at once: the peer sees the connection end before any handshake.
            ++refused_;
            log::debug(kTransportLogTarget, "refused {}: {} connections already in upgrade",
                       multiaddr::from_tcp_addr(accepted->remote).to_string(),
                       options_.max_pending);
            accepted->stream->close();
            continue;
        }
        auto& from_source = pending_by_source_[accepted->remote.ip];
        if (from_source >= options_.max_pending_per_source) {
            ++refused_;
            log::debug(kTransportLogTarget,
                       "refused {}: {} connections from that address already in upgrade",
                       multiaddr::from_tcp_addr(accepted->remote).to_string(), from_source);
            accepted->stream->close();
            continue;
        }
        ++from_source;
        const std::uint64_t slot = next_slot_++;
        in_flight_.emplace(slot, InFlight{accepted->stream->closer(), accepted->remote.ip});
        ++pending_;
        auto strand = accepted->stream->executor();
        asio::co_spawn(strand, upgrade(shared_from_this(), slot, std::move(*accepted)),
                       asio::detached);
    }
}

// On the connection's strand.
asio::awaitable<void> Acceptor::upgrade(std::shared_ptr<Acceptor> self, std::uint64_t slot,
                                        TcpAccepted accepted) {
    auto remote = multiaddr::from_tcp_addr(accepted.remote);
    auto connection = co_await self->transport_->upgrade_inbound(std::move(accepted));
    std::shared_ptr<yamux::YamuxSession> muxer = connection ? connection->muxer : nullptr;
    std::optional<InboundOutcome> outcome(InboundOutcome{std::move(remote), std::move(connection)});
    auto sent = co_await self->outcomes_.async_send({}, std::move(outcome), kNoThrow);
    // Not handed out (stopped): nobody else will end it.
    if (std::get<0>(sent) && muxer) muxer->close();
    self->upgrade_ended(slot);
}

void Acceptor::upgrade_ended(std::uint64_t slot) {
    asio::post(strand_, [self = shared_from_this(), slot] {
        if (auto it = self->in_flight_.find(slot); it != self->in_flight_.end()) {
            auto source = self->pending_by_source_.find(it->second.source);
            if (source != self->pending_by_source_.end() && --source->second == 0)
                self->pending_by_source_.erase(source);
            self->in_flight_.erase(it);
        }
        --self->pending_;
        // A descriptor came back: try accepting now rather than at the end of the backoff.
        if (self->backing_off_) self->backoff_.cancel();
    });
}

asio::awaitable<std::optional<InboundOutcome>> Acceptor::next() {
    // One variable, not a structured binding: GCC 12 (networking/README.md).
    auto received = co_await outcomes_.async_receive(kNoThrow);
    if (std::get<0>(received)) co_return std::nullopt;
    co_return std::move(std::get<1>(received));
}

void Acceptor::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->stopped_) return;
        self->stopped_ = true;
        self->listener_->close();
        self->backoff_.cancel();
        for (auto& [slot, upgrade] : self->in_flight_) upgrade.close();
        // Upgrades waiting to hand over get an error and end their connections themselves;
        // finished ones nobody will take are ended here.
        self->outcomes_.cancel();
        while (self->outcomes_.try_receive(
            [](boost::system::error_code, std::optional<InboundOutcome> o) {
                if (o && o->connection) o->connection->muxer->close();
            })) {
        }
        self->outcomes_.close();
    });
}

}  // namespace networking::transport
