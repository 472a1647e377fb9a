#include "networking/transport/protocol_stream.h"

#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/stream_util.h"

namespace networking::transport {

asio::awaitable<Result<ByteStreamPtr>> open_protocol_stream(yamux::YamuxSession& muxer,
                                                            std::string protocol) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return std::unexpected(stream.error());
    ByteStream* raw = stream->get();
    auto alive = std::make_shared<bool>(true);
    Deadline deadline((*stream)->executor(), kStreamNegotiationTimeout, [raw, alive] {
        if (*alive) raw->close();
    });
    std::vector<std::string> protocols;
    protocols.push_back(std::move(protocol));
    auto n = co_await multistream::select_dialer(std::move(*stream), std::move(protocols));
    *alive = false;
    if (deadline.expired()) co_return fail("stream negotiation timed out");
    if (!n) co_return std::unexpected(n.error());
    co_return std::move(n->stream);
}

}  // namespace networking::transport
