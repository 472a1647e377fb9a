#pragma once
// Test helpers: a connected pair of loopback TCP streams, and running a coroutine to
// completion on a private io_context.

#include "networking/transport/tcp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <utility>

namespace networking::transport::testing {

inline asio::awaitable<std::pair<ByteStreamPtr, ByteStreamPtr>> tcp_pair() {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::listen(ex, *multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    if (!listener) throw std::runtime_error(listener.error().message);
    auto addr = (*listener)->local_addr();
    auto dialed = co_await tcp_dial(ex, addr);
    if (!dialed) throw std::runtime_error(dialed.error().message);
    auto accepted = co_await (*listener)->accept();
    if (!accepted) throw std::runtime_error(accepted.error().message);
    co_return std::pair<ByteStreamPtr, ByteStreamPtr>{std::move(*dialed), std::move(accepted->stream)};
}

// Runs `make()` (returning an awaitable<T>) on a fresh io_context and returns its value.
template <typename F>
auto run(F make) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, make(), asio::use_future);
    io.run();
    return fut.get();
}

}  // namespace networking::transport::testing
