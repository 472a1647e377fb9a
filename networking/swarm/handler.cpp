#include "networking/swarm/handler.h"

namespace networking::swarm {
namespace {

class MuxedConnection final : public StreamOpener {
  public:
    explicit MuxedConnection(const ConnectionRef& conn)
        : StreamOpener(conn->id, conn->remote_peer, conn->remote_addr, conn->outbound),
          muxer_(conn->muxer),
          conn_(conn) {}

    const ConnectionRef& connection() const { return conn_; }

    asio::any_io_executor executor() const override { return muxer_->executor(); }
    bool is_closed() const override { return muxer_->is_closed(); }

  private:
    asio::awaitable<Result<transport::multistream::Negotiated>> open_stream(
        std::vector<std::string> protocols,
        std::chrono::steady_clock::duration timeout) const override {
        return transport::open_negotiated_stream(muxer_, std::move(protocols), timeout);
    }

    std::shared_ptr<transport::yamux::YamuxSession> muxer_;
    ConnectionRef conn_;
};

}  // namespace

StreamOpenerPtr stream_opener(const ConnectionRef& conn) {
    return std::make_shared<const MuxedConnection>(conn);
}

ConnectionRef connection_of(const StreamOpener& opener) {
    const auto* muxed = dynamic_cast<const MuxedConnection*>(&opener);
    return muxed ? muxed->connection() : nullptr;
}

}  // namespace networking::swarm
