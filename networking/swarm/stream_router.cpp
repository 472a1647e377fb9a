#include "networking/swarm/stream_router.h"

#include "networking/transport/protocol_stream.h"
#include "networking/util/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace networking::swarm {

using namespace transport;

void StreamRouter::add(std::string protocol, StreamHandler handler) {
    if (!handlers_.contains(protocol)) protocols_.push_back(protocol);
    handlers_[std::move(protocol)] = std::move(handler);
}

asio::awaitable<void> StreamRouter::serve(std::shared_ptr<const StreamRouter> self,
                                          std::shared_ptr<const Connection> conn) {
    auto negotiating = std::make_shared<std::size_t>(0);
    for (;;) {
        auto stream = co_await conn->muxer->accept_stream();
        if (!stream) break;
        if (*negotiating >= kMaxNegotiatingInboundStreams) {
            log::debug(kTransportLogTarget,
                       "[{}] too many inbound streams negotiating; resetting one", conn->id);
            (*stream)->close();
            continue;
        }
        ++*negotiating;
        auto handle = [](std::shared_ptr<const StreamRouter> self, ByteStreamPtr s,
                         std::shared_ptr<const Connection> c,
                         std::shared_ptr<std::size_t> count) -> asio::awaitable<void> {
            auto n = co_await negotiate_inbound_stream(std::move(s), self->protocols_);
            --*count;
            if (!n) {
                log::debug(kTransportLogTarget, "[{}] inbound stream not negotiated: {}", c->id,
                           n.error().message);
                co_return;
            }
            auto it = self->handlers_.find(n->protocol);
            if (it == self->handlers_.end()) co_return;
            co_await it->second(std::move(n->stream), std::move(c));
        };
        auto ex = (*stream)->executor();
        asio::co_spawn(ex, handle(self, std::move(*stream), conn, negotiating), asio::detached);
    }
}

}  // namespace networking::swarm
