#include "networking/gossipsub/node_attach.h"

#include "networking/transport/multistream/negotiate.h"
#include "networking/transport/stream_util.h"
#include "networking/transport/yamux/session.h"

#include <boost/asio/post.hpp>

namespace networking::gossipsub {

StreamOpener yamux_opener(std::shared_ptr<transport::yamux::YamuxSession> muxer) {
    return [muxer](std::vector<std::string> protocols) -> asio::awaitable<Result<NegotiatedStream>> {
        auto stream = co_await muxer->open_stream();
        if (!stream) co_return std::unexpected(stream.error());
        transport::ByteStream* raw = stream->get();
        auto alive = std::make_shared<bool>(true);
        transport::Deadline deadline((*stream)->executor(), transport::kStreamNegotiationTimeout, [raw, alive] {
            if (*alive) raw->close();
        });
        auto n = co_await transport::multistream::select_dialer(std::move(*stream), std::move(protocols));
        *alive = false;
        if (deadline.expired()) co_return fail("stream negotiation timed out");
        if (!n) co_return std::unexpected(n.error());
        co_return NegotiatedStream{std::move(n->stream), std::move(n->protocol)};
    };
}

void attach_to_node(tools::Node& node, std::vector<std::shared_ptr<Behaviour>> behaviours) {
    for (const auto& b : behaviours) {
        for (const auto& protocol : b->protocols()) {
            std::weak_ptr<Behaviour> weak = b;
            node.router().add(protocol, [weak, protocol](transport::ByteStreamPtr stream,
                                                         std::shared_ptr<const transport::Connection> conn)
                                            -> asio::awaitable<void> {
                if (auto self = weak.lock()) self->on_inbound_stream(conn->id, NegotiatedStream{std::move(stream), protocol});
                co_return;
            });
        }
    }
    node.on_connection = [behaviours](const transport::Connection& conn, bool established) {
        for (const auto& b : behaviours) {
            if (established)
                b->on_connection_established(conn.id, conn.remote_peer, conn.outbound, yamux_opener(conn.muxer));
            else
                b->on_connection_closed(conn.id);
        }
    };
}

}  // namespace networking::gossipsub
