#pragma once
// Test support: connected pairs of loopback TCP streams, and running a coroutine to
// completion on a private io_context. Tests of the layers above TCP run over real
// sockets with these.

#include "networking/transport/tcp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace networking::testing {

namespace asio = boost::asio;
using transport::ByteStreamPtr;

// Threads of the io_context that concurrent suites run on.
inline constexpr int kTestThreads = 4;

// Through our own listener and dialer: first the dialed end, second the accepted end.
inline asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> tcp_pair() {
    auto ex = co_await asio::this_coro::executor;
    auto listener =
        transport::TcpListener::listen(ex, *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) throw std::runtime_error(listener.error().message);
    auto addr = (*listener)->local_addr();
    auto dialed = co_await transport::tcp_dial(ex, addr);
    if (!dialed) throw std::runtime_error(dialed.error().message);
    auto accepted = co_await (*listener)->accept();
    if (!accepted) throw std::runtime_error(accepted.error().message);
    co_return std::pair<ByteStreamPtr, ByteStreamPtr>{std::move(*dialed),
                                                      std::move(accepted->stream)};
}

// Two connected sockets over 127.0.0.1, made synchronously (no coroutine needed):
// first the dialer, second the accepted end.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> loopback_socket_pair(
    asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket dialer(io), accepted(io);
    dialer.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    dialer.set_option(asio::ip::tcp::no_delay(true));
    accepted.set_option(asio::ip::tcp::no_delay(true));
    return {std::move(dialer), std::move(accepted)};
}

inline std::pair<ByteStreamPtr, ByteStreamPtr> loopback_stream_pair(asio::io_context& io) {
    auto [a, b] = loopback_socket_pair(io);
    return {std::make_unique<transport::TcpStream>(std::move(a)),
            std::make_unique<transport::TcpStream>(std::move(b))};
}

// Runs `make()` (returning an awaitable<T>) on a strand of a fresh io_context served by
// `threads` threads, as the shared runtime is, and returns its value once every piece
// of work has ended. What the code under test spawns onto its own strands runs in
// parallel with the test's coroutine.
template <typename F>
auto run(F make, int threads = kTestThreads) {
    asio::io_context io;
    auto fut = asio::co_spawn(asio::make_strand(io), make(), asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    return fut.get();
}

}  // namespace networking::testing
