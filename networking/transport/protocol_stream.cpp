#include "networking/transport/protocol_stream.h"

#include "networking/transport/stream_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace networking::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The watchdog of one negotiation, created on the strand the negotiation runs on. It
// reaches the stream through a raw pointer set only while negotiation holds the stream:
// both run on that one strand, and the pointer is cleared in the same step in which
// negotiation hands the stream back (or destroys it), so the watchdog never sees a stream
// that is gone.
class Watchdog {
  public:
    Watchdog(asio::any_io_executor strand, Clock::duration timeout)
        : guard_(std::make_shared<Guard>()), deadline_(std::move(strand), timeout, [g = guard_] {
              g->timed_out = true;
              if (g->stream) g->stream->close();
          }) {}

    bool timed_out() const { return guard_->timed_out; }
    void watch(ByteStream* stream) { guard_->stream = stream; }
    // Negotiation is over: no more watching. Whether time ran out first.
    bool finish() {
        guard_->stream = nullptr;
        deadline_.disarm();
        return guard_->timed_out;
    }

  private:
    struct Guard {
        ByteStream* stream = nullptr;
        bool timed_out = false;
    };
    std::shared_ptr<Guard> guard_;
    Deadline deadline_;
};

enum class Role { dialer, listener };

// Not a coroutine: picks the side's negotiation.
asio::awaitable<Result<multistream::Negotiated>> select(ByteStreamPtr stream,
                                                        std::vector<std::string> protocols,
                                                        Role role) {
    if (role == Role::dialer)
        return multistream::select_dialer(std::move(stream), std::move(protocols));
    return multistream::select_listener(std::move(stream), std::move(protocols));
}

asio::awaitable<Result<multistream::Negotiated>> negotiate(ByteStreamPtr stream,
                                                           std::vector<std::string> protocols,
                                                           Role role, Watchdog& watchdog) {
    watchdog.watch(stream.get());
    auto n = co_await select(std::move(stream), std::move(protocols), role);
    if (watchdog.finish())
        co_return fail(ErrorKind::timeout, std::string(kStreamNegotiationTimedOut));
    co_return n;
}

// On the muxer's strand.
asio::awaitable<Result<multistream::Negotiated>> open_on_strand(
    std::shared_ptr<yamux::YamuxSession> muxer, std::vector<std::string> protocols,
    Clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, timeout);
    auto stream = co_await muxer->open_stream();
    if (watchdog.timed_out())
        co_return fail(ErrorKind::timeout, std::string(kStreamNegotiationTimedOut));
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await negotiate(std::move(*stream), std::move(protocols), Role::dialer, watchdog);
}

// On the stream's executor.
asio::awaitable<Result<multistream::Negotiated>> listen_on_strand(
    ByteStreamPtr stream, std::vector<std::string> supported, Clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, timeout);
    co_return co_await negotiate(std::move(stream), std::move(supported), Role::listener, watchdog);
}

asio::awaitable<Result<ByteStreamPtr>> stream_of(
    asio::awaitable<Result<multistream::Negotiated>> negotiating) {
    auto n = co_await std::move(negotiating);
    if (!n) co_return std::unexpected(n.error());
    co_return std::move(n->stream);
}

class MuxerStreams final : public OutboundStreams {
  public:
    explicit MuxerStreams(std::shared_ptr<yamux::YamuxSession> muxer) : muxer_(std::move(muxer)) {}
    asio::any_io_executor executor() const override { return muxer_->executor(); }
    bool is_closed() const override { return muxer_->is_closed(); }

  private:
    asio::awaitable<Result<multistream::Negotiated>> open_stream(
        std::vector<std::string> protocols, Clock::duration timeout) const override {
        return open_negotiated_stream(muxer_, std::move(protocols), timeout);
    }

    std::shared_ptr<yamux::YamuxSession> muxer_;
};

}  // namespace

asio::awaitable<Result<multistream::Negotiated>> open_negotiated_stream(
    std::shared_ptr<yamux::YamuxSession> muxer, std::vector<std::string> protocols,
    Clock::duration timeout) {
    auto strand = muxer->executor();
    co_return co_await asio::co_spawn(
        strand, open_on_strand(std::move(muxer), std::move(protocols), timeout),
        asio::use_awaitable);
}

asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(
    std::shared_ptr<yamux::YamuxSession> muxer, std::string protocol, Clock::duration timeout) {
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    return stream_of(open_negotiated_stream(std::move(muxer), std::move(protocols), timeout));
}

asio::awaitable<Result<multistream::Negotiated>> negotiate_inbound_stream(
    ByteStreamPtr stream, std::vector<std::string> supported, Clock::duration timeout) {
    auto ex = stream->executor();
    co_return co_await asio::co_spawn(
        ex, listen_on_strand(std::move(stream), std::move(supported), timeout),
        asio::use_awaitable);
}

asio::awaitable<Result<ByteStreamPtr>> OutboundStreams::open_protocol(
    std::string protocol, Clock::duration timeout) const {
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    return stream_of(open_stream(std::move(protocols), timeout));
}

std::shared_ptr<const OutboundStreams> muxer_streams(std::shared_ptr<yamux::YamuxSession> muxer) {
    return std::make_shared<const MuxerStreams>(std::move(muxer));
}

}  // namespace networking::transport
