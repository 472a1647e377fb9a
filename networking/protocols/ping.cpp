#include "networking/protocols/ping.h"

#include "networking/crypto/sodium_init.h"
#include "networking/transport/protocol_stream.h"
#include "networking/transport/stream_util.h"
#include "networking/util/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

namespace networking::protocols {

using transport::ByteStream;
using transport::ByteStreamPtr;

asio::awaitable<void> ping_responder(ByteStreamPtr stream) {
    std::array<std::uint8_t, kPingPayloadSize> payload{};
    for (;;) {
        // Between pings it waits here: no read in progress, and no frame of one, while
        // the stream is quiet.
        if (auto ready = co_await stream->wait_readable(); !ready) break;
        auto r = co_await transport::read_exact(*stream, payload);
        if (!r) break;  // the dialer closed its side, or the stream failed
        auto w = co_await stream->write_all(payload);
        if (!w) break;
    }
    co_await stream->shutdown_write();
}

asio::awaitable<Result<std::chrono::microseconds>> ping_once(ByteStream& stream) {
    crypto::ensure_sodium();
    std::array<std::uint8_t, kPingPayloadSize> sent{}, echoed{};
    randombytes_buf(sent.data(), sent.size());
    const auto start = std::chrono::steady_clock::now();
    if (auto w = co_await stream.write_all(sent); !w) co_return std::unexpected(w.error());
    if (auto r = co_await transport::read_exact(stream, echoed); !r)
        co_return std::unexpected(r.error());
    if (echoed != sent) co_return fail(ErrorKind::protocol, "ping payload mismatch");
    co_return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
}

std::shared_ptr<Pinger> Pinger::create(std::shared_ptr<const transport::OutboundStreams> streams,
                                       std::string connection_id, PingConfig config,
                                       PingReport report) {
    return std::shared_ptr<Pinger>(
        new Pinger(std::move(streams), std::move(connection_id), config, std::move(report)));
}

Pinger::Pinger(std::shared_ptr<const transport::OutboundStreams> streams, std::string connection_id,
               PingConfig config, PingReport report)
    : streams_(std::move(streams)),
      id_(std::move(connection_id)),
      config_(config),
      report_(std::move(report)),
      strand_(streams_->executor()),
      timer_(strand_) {}

void Pinger::start() {
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void Pinger::stop() {
    asio::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        self->timer_.cancel();
        if (self->stream_) self->stream_->close();
    });
}

asio::awaitable<PingOutcome> Pinger::ping_with_timeout() {
    // One budget covers opening, negotiating and the round trip.
    const auto started = std::chrono::steady_clock::now();
    if (!stream_) {
        auto s = co_await streams_->open_protocol(kPingProtocol, config_.timeout);
        if (!s) {
            if (std::chrono::steady_clock::now() - started >= config_.timeout)
                co_return fail(ErrorKind::timeout, "ping timed out");
            co_return fail(s.error(), "ping stream");
        }
        stream_ = std::move(*s);
    }
    const auto left = config_.timeout - (std::chrono::steady_clock::now() - started);
    if (left <= std::chrono::steady_clock::duration::zero())
        co_return fail(ErrorKind::timeout, "ping timed out");
    // On this strand; it reaches the stream through the Pinger, never a raw pointer.
    transport::Deadline deadline(strand_, left, [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->stream_) self->stream_->close();
    });
    auto rtt = co_await ping_once(*stream_);
    const bool expired = deadline.expired();
    deadline.disarm();
    if (expired) co_return fail(ErrorKind::timeout, "ping timed out");
    co_return rtt;
}

asio::awaitable<void> Pinger::run() {
    auto self = shared_from_this();
    while (!stopped_ && !streams_->is_closed()) {
        auto outcome = co_await ping_with_timeout();
        if (stopped_) break;
        if (!outcome) {
            stream_.reset();  // a fresh stream next time
            log::debug(kPingLogTarget, "[{}] ping failed: {}", id_, outcome.error().message);
        }
        if (report_) report_(id_, outcome);
        if (streams_->is_closed()) break;
        timer_.expires_after(config_.interval);
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stream_) {
        co_await stream_->shutdown_write();
        stream_.reset();
    }
}

}  // namespace networking::protocols
