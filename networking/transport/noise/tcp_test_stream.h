#pragma once
// Test support: a ByteStream over a plain Asio TCP socket and a connected loopback
// pair of them. Tests of the layers above TCP run over real sockets with it.

#include "networking/transport/byte_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace networking::transport::test_support {

namespace asio = boost::asio;

class TcpTestStream final : public ByteStream {
public:
    explicit TcpTestStream(asio::ip::tcp::socket socket)
        : socket_(std::move(socket)), executor_(socket_.get_executor()) {
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return fail("tcp: " + ec.message());
        co_return n;
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail("tcp: " + ec.message());
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) co_return fail("tcp: " + ec.message());
        co_return Result<void>{};
    }
    void close() override {
        boost::system::error_code ec;
        socket_.close(ec);
    }
    asio::any_io_executor executor() const override { return executor_; }

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    asio::ip::tcp::socket socket_;
    asio::any_io_executor executor_;
};

// Two connected sockets over 127.0.0.1: first the dialer, second the accepted end.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopback_socket_pair(
    asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket dialer(io), accepted(io);
    dialer.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    return {std::move(dialer), std::move(accepted)};
}

inline std::pair<ByteStreamPtr, ByteStreamPtr> loopback_stream_pair(asio::io_context& io) {
    auto [a, b] = loopback_socket_pair(io);
    return {std::make_unique<TcpTestStream>(std::move(a)), std::make_unique<TcpTestStream>(std::move(b))};
}

}  // namespace networking::transport::test_support
