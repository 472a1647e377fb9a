#pragma once
// Inbound streams of a connection: each one negotiates its protocol with
// multistream-select (as listener) and is handed to the handler registered for it.

#include "networking/transport/protocol_stream.h"
#include "networking/transport/tcp_transport.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace networking::swarm {

namespace asio = boost::asio;
using transport::ByteStreamPtr;
using transport::Connection;

// Inbound streams still negotiating beyond this are reset: a peer opening streams it
// never uses must not pin unbounded state (standard stacks use the same number).
inline constexpr std::size_t kMaxNegotiatingInboundStreams = 128;

using StreamHandler = std::function<asio::awaitable<void>(ByteStreamPtr stream,
                                                          std::shared_ptr<const Connection> conn)>;

class StreamRouter {
  public:
    void add(std::string protocol, StreamHandler handler);
    const std::vector<std::string>& protocols() const { return protocols_; }
    // The handler for a negotiated protocol, if any.
    const StreamHandler* handler(std::string_view protocol) const {
        auto it = handlers_.find(protocol);
        return it == handlers_.end() ? nullptr : &it->second;
    }

    // Accepts the connection's inbound streams until its muxer ends. The router must not
    // change while it serves (handlers of open streams keep it alive).
    static asio::awaitable<void> serve(std::shared_ptr<const StreamRouter> self,
                                       std::shared_ptr<const Connection> conn);

  private:
    std::vector<std::string> protocols_;
    std::map<std::string, StreamHandler, std::less<>> handlers_;
};

}  // namespace networking::swarm
