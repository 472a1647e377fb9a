#pragma once
// TCP on Asio as a ByteStream: the bottom of every control-plane connection. Only
// literal IP addresses are dialled or listened on; there is no name resolution.

#include "networking/multiaddr/ext.h"
#include "networking/multiaddr/multiaddr.h"
#include "networking/transport/byte_stream.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

namespace networking::transport {

// Same as the kernel's usual somaxconn cap; a burst of dials should queue, not fail.
inline constexpr int kListenBacklog = 1024;

// Use it on its executor (the connection's strand) only; closer() is the one way in
// from elsewhere.
class TcpStream final : public ByteStream {
  public:
    explicit TcpStream(asio::ip::tcp::socket socket)
        : executor_(socket.get_executor()),
          socket_(std::make_shared<asio::ip::tcp::socket>(std::move(socket))) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    asio::awaitable<Result<void>> shutdown_write() override;
    void close() override;
    asio::any_io_executor executor() const override { return executor_; }
    // Readiness from the reactor: no buffer is lent to the kernel while nothing comes.
    asio::awaitable<Result<void>> wait_readable() override;

    asio::ip::tcp::socket& socket() { return *socket_; }

    // Closes the socket from any thread, whoever owns the stream by then (a watchdog, an
    // acceptor being stopped): posted to the stream's executor, and nothing at all once
    // the stream is gone. It holds no reference that keeps the stream alive.
    std::function<void()> closer() const;

  private:
    asio::any_io_executor executor_;
    // Shared only so that closer() can reach it weakly; the stream is its one owner.
    std::shared_ptr<asio::ip::tcp::socket> socket_;
};

struct TcpAccepted {
    std::unique_ptr<TcpStream> stream;
    multiaddr::TcpAddr remote;
};

class TcpListener {
  public:
    // `addr` must be /ip4/<ip>/tcp/<port> or /ip6/<ip>/tcp/<port>; port 0 picks one.
    // The port is taken exclusively (a second listener on it fails as usual); once bound
    // it is shared with our own outbound sockets (tcp_dial's `local_port`), so peers
    // see our connections come from the address they would dial.
    static Result<std::unique_ptr<TcpListener>> listen(asio::any_io_executor executor,
                                                       const multiaddr::Multiaddr& addr);

    // Each accepted socket gets its own strand, so connections can run on a pool.
    asio::awaitable<Result<TcpAccepted>> accept();
    // Same, with the system's error code, for callers that tell passing shortages (out
    // of descriptors or buffers) from the end of the listener. Connections the peer gave
    // up on while queued are skipped.
    asio::awaitable<std::expected<TcpAccepted, boost::system::error_code>> accept_or_code();
    multiaddr::Multiaddr local_addr() const { return local_; }
    std::uint16_t port() const;
    asio::any_io_executor executor() { return acceptor_.get_executor(); }
    void close();

  private:
    explicit TcpListener(asio::ip::tcp::acceptor acceptor);
    asio::ip::tcp::acceptor acceptor_;
    multiaddr::Multiaddr local_;
};

// Connects to a literal /ip4 or /ip6 address with a /tcp port (a trailing /p2p is
// ignored here). DNS addresses fail. The stream runs on a fresh strand of `executor`;
// the connect and its watchdog run on that strand too.
// Without a timeout the kernel's SYN retries bound the connect (minutes).
// With `local_port` the connection leaves from that port (our listener's, shared as
// above); when the port cannot be used for this connection (no listener shares it, or
// the same pair of addresses is still in use or in TIME_WAIT), it leaves from an
// ephemeral port instead.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> tcp_dial(
    asio::any_io_executor executor, multiaddr::Multiaddr addr,
    std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt,
    std::optional<std::uint16_t> local_port = std::nullopt);

}  // namespace networking::transport
