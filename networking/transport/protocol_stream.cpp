#include "networking/transport/protocol_stream.h"

#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/stream_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace networking::transport {
namespace {

// On the muxer's strand. The watchdog reaches the stream through a raw pointer guarded
// by `alive`: both it and this coroutine run on that one strand, and `alive` drops in
// the same step in which negotiation hands the stream back (or destroys it), so the
// watchdog never sees a stream that is gone.
asio::awaitable<Result<ByteStreamPtr>> open_on_strand(std::shared_ptr<yamux::YamuxSession> muxer,
                                                      std::string protocol,
                                                      std::chrono::steady_clock::duration timeout) {
    auto strand = co_await asio::this_coro::executor;
    struct Guard {
        ByteStream* stream = nullptr;
        bool timed_out = false;
    };
    auto guard = std::make_shared<Guard>();
    Deadline deadline(strand, timeout, [guard] {
        guard->timed_out = true;
        if (guard->stream) guard->stream->close();
    });
    auto stream = co_await muxer->open_stream();
    if (guard->timed_out) co_return fail(ErrorKind::timeout, "stream negotiation timed out");
    if (!stream) co_return std::unexpected(stream.error());
    guard->stream = stream->get();
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    auto n = co_await multistream::select_dialer(std::move(*stream), std::move(protocols));
    guard->stream = nullptr;
    deadline.disarm();
    if (guard->timed_out) co_return fail(ErrorKind::timeout, "stream negotiation timed out");
    if (!n) co_return std::unexpected(n.error());
    co_return std::move(n->stream);
}

}  // namespace

asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(std::shared_ptr<yamux::YamuxSession> muxer,
                                                            std::string protocol,
                                                            std::chrono::steady_clock::duration timeout) {
    auto strand = muxer->executor();
    co_return co_await asio::co_spawn(strand, open_on_strand(std::move(muxer), std::move(protocol), timeout),
                                      asio::use_awaitable);
}

}  // namespace networking::transport
