// One yamux stream over a link with a 40 ms round trip (a relay of our own holding
// bytes 20 ms each way), on a 4-thread io_context: the receive window must grow with
// the round trip, or the stream is stuck at one initial window per round trip.

#include "networking/testing/delay_relay.h"
#include "networking/testing/runtime.h"
#include "networking/transport/tcp.h"
#include "networking/transport/yamux/session.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

// GCC 12 (networking/README.md) reports a false -Wmismatched-new-delete on some Asio coroutine
// frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
using namespace networking::transport;
using namespace networking::transport::yamux;
using networking::testing::DelayRelay;
using networking::testing::Runtime;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kOneWayDelay = 20ms;
// Sanitizer builds run the same transfer for what they check (races, memory), but
// they are far too slow for a rate to say anything about the window: the rate is
// only judged in an optimised build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeRate = false;
constexpr std::size_t kTransfer = 8u << 20;
#else
constexpr bool kJudgeRate = true;
constexpr std::size_t kTransfer = 96u << 20;
#endif

std::uint8_t pattern(std::uint64_t i) {
    return static_cast<std::uint8_t>(i * 131 + (i >> 12));
}

struct Outcome {
    std::uint64_t received = 0;
    bool intact = true;
    double seconds = 0;
};

// The stream's bytes, read as fast as they come; checks their order.
asio::awaitable<Outcome> receive_all(std::shared_ptr<YamuxSession> server) {
    Outcome out;
    auto stream = co_await server->accept_stream();
    if (!stream) co_return out;
    std::vector<std::uint8_t> buf(64 * 1024);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto n = co_await (*stream)->read_some(buf);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; i += 4093)
            out.intact &= buf[i] == pattern(out.received + i);
        out.received += *n;
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return out;
}

asio::awaitable<bool> send_all(std::shared_ptr<YamuxSession> client) {
    auto stream = co_await client->open_stream();
    if (!stream) co_return false;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::uint64_t sent = 0; sent < kTransfer; sent += buf.size()) {
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = pattern(sent + i);
        if (!co_await (*stream)->write_all(buf)) co_return false;
    }
    co_return static_cast<bool>(co_await (*stream)->shutdown_write());
}

TEST(YamuxWindow, OneStreamOutrunsTheInitialWindowOnALongRoundTrip) {
    Runtime rt(4);
    tcp::acceptor listener(rt.context(), {asio::ip::address_v4::loopback(), 0});
    DelayRelay relay(rt.executor(), listener.local_endpoint(), kOneWayDelay);

    tcp::socket dialer(asio::make_strand(rt.context())), accepted(asio::make_strand(rt.context()));
    dialer.connect(relay.endpoint());
    listener.accept(accepted);
    dialer.set_option(tcp::no_delay(true));
    accepted.set_option(tcp::no_delay(true));

    auto client = YamuxSession::create(std::make_unique<TcpStream>(std::move(dialer)), true);
    auto server = YamuxSession::create(std::make_unique<TcpStream>(std::move(accepted)), false);
    client->start();
    server->start();

    auto received = rt.start(receive_all(server));
    const bool sent = rt.run(send_all(client), 120s);
    ASSERT_EQ(received.wait_for(120s), std::future_status::ready);
    const Outcome out = received.get();
    EXPECT_TRUE(sent);
    EXPECT_EQ(out.received, kTransfer);
    EXPECT_TRUE(out.intact);

    // A fixed window moves at most one window per round trip, and the round trip is
    // at least twice the relay's delay (more if the machine is busy, which only
    // lowers this bound). The time includes the window's growth from its start.
    const double round_trip = 2 * std::chrono::duration<double>(kOneWayDelay).count();
    const double fixed_window_bound = kInitialWindow / round_trip;
    const double throughput = out.received / out.seconds;
    std::printf(
        "one stream through a %.0f ms round trip: %.1f MB/s, %.1f x the fixed-window bound\n",
        round_trip * 1e3, throughput / 1e6, throughput / fixed_window_bound);
    if (kJudgeRate) EXPECT_GE(throughput, 8 * fixed_window_bound);

    client->close();
    server->close();
    relay.stop();
}

}  // namespace
