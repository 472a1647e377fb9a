#include "networking/transport/tcp.h"

#include "networking/transport/stream_util.h"
#include "networking/util/strand.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace networking::transport {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void set_nodelay(asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    s.set_option(asio::ip::tcp::no_delay(true), ec);
}

// SO_REUSEPORT: sockets of one user that all set it may share a port; the kernel keeps
// each connection's four-tuple unique.
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Errors that mean "this local port cannot make this connection": the port is no longer
// shared, or the same four-tuple is still in use (a connection or its TIME_WAIT).
bool local_port_unusable(const boost::system::error_code& ec) {
    return ec == asio::error::address_in_use || ec == boost::system::errc::address_not_available ||
           ec == asio::error::access_denied;
}

}  // namespace

asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
    auto [ec, n] =
        co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kNoThrow);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ErrorKind::io, "tcp read: " + ec.message());
    co_return n;
}

asio::awaitable<Result<void>> TcpStream::wait_readable() {
    // Bytes already there (a busy connection): no round through the reactor.
    boost::system::error_code available_ec;
    if (socket_->available(available_ec) > 0 && !available_ec) co_return Result<void>{};
    auto [ec] = co_await socket_->async_wait(asio::socket_base::wait_read, kNoThrow);
    if (ec) co_return fail(ErrorKind::io, "tcp read: " + ec.message());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::write_all(std::span<const std::uint8_t> data) {
    auto [ec, n] =
        co_await asio::async_write(*socket_, asio::buffer(data.data(), data.size()), kNoThrow);
    if (ec) co_return fail(ErrorKind::io, "tcp write: " + ec.message());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::shutdown_write() {
    boost::system::error_code ec;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(ErrorKind::io, "tcp shutdown: " + ec.message());
    co_return Result<void>{};
}

void TcpStream::close() {
    boost::system::error_code ec;
    socket_->close(ec);
}

std::function<void()> TcpStream::closer() const {
    return [ex = executor_, weak = std::weak_ptr<asio::ip::tcp::socket>(socket_)] {
        asio::post(ex, [weak] {
            if (auto s = weak.lock()) {
                boost::system::error_code ignored;
                s->close(ignored);
            }
        });
    };
}

TcpListener::TcpListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    if (!ec) local_ = multiaddr::from_tcp_addr({ep.address(), ep.port()});
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor executor,
                                                         const multiaddr::Multiaddr& addr) {
    auto tcp = multiaddr::try_to_tcp_addr(addr);
    if (!tcp || addr.components().size() != 2)
        return fail(ErrorKind::unsupported, "Multiaddr is not supported: " + addr.to_string());
    asio::ip::tcp::endpoint ep(tcp->ip, tcp->port);
    asio::ip::tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    // Set after the bind, so the bind itself stays exclusive; our outbound sockets set it
    // too and may then bind this port. Without it, dials leave from ephemeral ports.
    if (!ec) {
        boost::system::error_code ignored;
        acceptor.set_option(reuse_port(true), ignored);
    }
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec)
        return fail(ErrorKind::io, fmt::format("listen on {}: {}", addr.to_string(), ec.message()));
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(acceptor)));
}

std::uint16_t TcpListener::port() const {
    auto t = multiaddr::try_to_tcp_addr(local_);
    return t ? t->port : 0;
}

asio::awaitable<Result<TcpAccepted>> TcpListener::accept() {
    auto r = co_await accept_or_code();
    if (!r) co_return fail(ErrorKind::io, "accept: " + r.error().message());
    co_return std::move(*r);
}

asio::awaitable<std::expected<TcpAccepted, boost::system::error_code>>
TcpListener::accept_or_code() {
    for (;;) {
        asio::ip::tcp::socket socket(util::make_strand(acceptor_.get_executor()));
        auto [ec] = co_await acceptor_.async_accept(socket, kNoThrow);
        if (ec == asio::error::connection_aborted) continue;  // peer gave up in the queue
        if (ec) co_return std::unexpected(ec);
        set_nodelay(socket);
        boost::system::error_code ep_ec;
        auto remote = socket.remote_endpoint(ep_ec);
        if (ep_ec) continue;  // already reset by the peer
        co_return TcpAccepted{std::make_unique<TcpStream>(std::move(socket)),
                              {remote.address(), remote.port()}};
    }
}

void TcpListener::close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
}

namespace {

// A socket for one connect: bound to `local_port` (shared with our listener) when given
// and possible, else left for connect to pick an ephemeral port.
std::shared_ptr<asio::ip::tcp::socket> outbound_socket(asio::any_io_executor strand,
                                                       const asio::ip::tcp::endpoint& remote,
                                                       std::optional<std::uint16_t> local_port) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(strand);
    if (!local_port) return socket;
    boost::system::error_code ec;
    socket->open(remote.protocol(), ec);
    if (!ec) socket->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket->set_option(reuse_port(true), ec);
    if (!ec) {
        const auto any = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                  : asio::ip::address(asio::ip::address_v6::any());
        socket->bind({any, *local_port}, ec);
    }
    if (ec) {
        // Not shareable (or not ours any more): a fresh, unbound socket.
        socket = std::make_shared<asio::ip::tcp::socket>(strand);
    }
    return socket;
}

// The connect on the socket's own strand, where its watchdog runs too.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> connect_on_strand(
    asio::ip::tcp::endpoint endpoint, std::string addr_text,
    std::optional<std::chrono::steady_clock::duration> timeout,
    std::optional<std::uint16_t> local_port) {
    auto strand = co_await asio::this_coro::executor;
    auto socket = outbound_socket(strand, endpoint, local_port);
    // The watchdog reaches whichever socket is current (a retry replaces it).
    auto current = std::make_shared<std::weak_ptr<asio::ip::tcp::socket>>(socket);
    std::optional<Deadline> deadline;
    if (timeout) {
        deadline.emplace(strand, *timeout, [current] {
            if (auto s = current->lock()) {
                boost::system::error_code ignored;
                s->close(ignored);
            }
        });
    }
    auto [ec] = co_await socket->async_connect(endpoint, kNoThrow);
    if (ec && local_port && local_port_unusable(ec) && !(deadline && deadline->expired())) {
        // This four-tuple is taken (we already have a connection to that address, or
        // one in TIME_WAIT): the same connect from an ephemeral port.
        socket = std::make_shared<asio::ip::tcp::socket>(strand);
        *current = socket;
        std::tie(ec) = co_await socket->async_connect(endpoint, kNoThrow);
    }
    if (deadline && deadline->expired())
        co_return fail(ErrorKind::timeout, fmt::format("dial {}: connect timed out", addr_text));
    if (deadline) deadline->disarm();
    if (ec) {
        const auto kind =
            ec == asio::error::connection_refused ? ErrorKind::refused : ErrorKind::io;
        co_return fail(kind, fmt::format("dial {}: {}", addr_text, ec.message()));
    }
    set_nodelay(*socket);
    co_return std::make_unique<TcpStream>(std::move(*socket));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TcpStream>>> tcp_dial(
    asio::any_io_executor executor, multiaddr::Multiaddr addr,
    std::optional<std::chrono::steady_clock::duration> timeout,
    std::optional<std::uint16_t> local_port) {
    auto tcp = multiaddr::try_to_tcp_addr(addr);
    if (!tcp)
        co_return fail(ErrorKind::unsupported, "Multiaddr is not supported: " + addr.to_string());
    for (std::size_t i = 2; i < addr.components().size(); ++i) {
        if (addr.components()[i].protocol != multiaddr::Protocol::p2p)
            co_return fail(ErrorKind::unsupported,
                           "Multiaddr is not supported: " + addr.to_string());
    }
    auto strand = util::make_strand(executor);
    co_return co_await asio::co_spawn(
        strand, connect_on_strand({tcp->ip, tcp->port}, addr.to_string(), timeout, local_port),
        asio::use_awaitable);
}

}  // namespace networking::transport
