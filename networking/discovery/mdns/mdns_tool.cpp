// tavix-mdns: runs our mDNS service alone, for tests in network namespaces and for
// looking at a LAN by hand. Prints one JSON line per event on stdout:
//   {"event":"started","peer":"<id>"}
//   {"event":"discovered","peer":"<id>","addr":"<multiaddr>"}
//   {"event":"expired","peer":"<id>","addr":"<multiaddr>"}
//   {"event":"table","peers":N,"addresses":M}      on exit
// usage: tavix-mdns [--listen MULTIADDR]... [--seconds N] [--ttl S] [--interval S]
//                   [--threads N] [--flood N] [-v]
// --flood N also multicasts N announcements of made-up peers (and as many malformed
// datagrams) on every interface address, as a hostile host would.

#include "networking/crypto/ed25519.h"
#include "networking/discovery/mdns/address_watcher.h"
#include "networking/discovery/mdns/interface_sockets.h"
#include "networking/discovery/mdns/packets.h"
#include "networking/discovery/mdns/service.h"
#include "networking/util/log.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace networking;
using namespace networking::discovery::mdns;
namespace asio = boost::asio;

namespace {

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Announcements of `count` made-up peers plus as many malformed datagrams, sent a few
// at a time so the flood spreads over a second or two rather than overflowing our own
// socket buffer.
asio::awaitable<void> flood(asio::ip::address_v4 address, std::uint32_t index, int count) {
    auto executor = co_await asio::this_coro::executor;
    auto sockets = InterfaceSockets::open(executor, index, address);
    if (!sockets) co_return;
    std::mt19937 rng(static_cast<unsigned>(address.to_uint()));
    asio::steady_timer pause(executor);
    const std::vector<multiaddr::Multiaddr> addrs = {
        *multiaddr::Multiaddr::parse("/ip4/10.66.66.66/tcp/1")};
    for (int i = 0; i < count; ++i) {
        crypto::Ed25519PublicKey key{};
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        const auto id = crypto::PeerId::from_public_key(key);
        for (auto& p : build_responses(
                 {"floodfloodfloodfloodfloodfloodflood", &id, addrs, address, 0xFFFFFFFFu})) {
            (void)(*sockets)->send(p);
            p.resize(rng() % p.size());  // and a truncated copy
            (void)(*sockets)->send(p);
        }
        std::vector<std::uint8_t> loop = {0,  0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0,    0xC0,
                                          12, 0, 12,   0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 12};
        (void)(*sockets)->send(loop);
        if (i % 50 == 49) {
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    print_line(
        fmt::format(R"({{"event":"flooded","from":"{}","count":{}}})", address.to_string(), count));
    (*sockets)->close();
}

// Waits for the first interface addresses and floods from each.
asio::awaitable<void> flood_all(int count) {
    auto executor = co_await asio::this_coro::executor;
    auto watcher = AddressWatcher::open(executor);
    if (!watcher) co_return;
    auto changes = co_await (*watcher)->next();
    if (!changes) co_return;
    for (const auto& c : *changes)
        if (c.kind == AddressChange::Kind::added)
            co_await flood(c.address, c.interface_index, count);
    (*watcher)->close();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<multiaddr::Multiaddr> listen;
    int seconds = 0, threads = 1, flood_count = 0, log_level = 2;
    Service::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--listen") {
            auto addr = multiaddr::Multiaddr::parse(value());
            if (!addr) {
                std::fprintf(stderr, "%s\n", addr.error().message.c_str());
                return 2;
            }
            listen.push_back(*addr);
        } else if (arg == "--seconds")
            seconds = std::stoi(value());
        else if (arg == "--ttl")
            options.config.ttl = std::chrono::seconds(std::stoi(value()));
        else if (arg == "--interval")
            options.config.query_interval = std::chrono::seconds(std::stoi(value()));
        else if (arg == "--threads")
            threads = std::max(1, std::stoi(value()));
        else if (arg == "--flood")
            flood_count = std::stoi(value());
        else if (arg == "-v")
            log_level = 5;
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    tavix_log_install_stderr_sink(log_level);

    asio::io_context io;
    auto strand = asio::make_strand(io);
    const auto peer =
        crypto::PeerId::from_public_key(crypto::Ed25519Keypair::generate().public_key());
    auto service = Service::start(
        strand, peer, [listen] { return listen; },
        [](const Event& event) {
            if (const auto* d = std::get_if<Discovered>(&event))
                print_line(fmt::format(R"({{"event":"discovered","peer":"{}","addr":"{}"}})",
                                       d->peer.to_base58(), d->addr.to_string()));
            if (const auto* x = std::get_if<Expired>(&event))
                print_line(fmt::format(R"({{"event":"expired","peer":"{}","addr":"{}"}})",
                                       x->peer.to_base58(), x->addr.to_string()));
        },
        options);
    if (!service) {
        std::fprintf(stderr, "%s\n", service.error().message.c_str());
        return 1;
    }
    print_line(fmt::format(R"({{"event":"started","peer":"{}"}})", peer.to_base58()));
    if (flood_count > 0) asio::co_spawn(io, flood_all(flood_count), asio::detached);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::steady_timer deadline(io);
    auto finish = [&] {
        asio::post(strand, [&] {
            const auto& table = (*service)->engine().table();
            print_line(fmt::format(R"({{"event":"table","peers":{},"addresses":{}}})",
                                   table.peer_count(), table.address_count()));
            (*service)->stop();
            signals.cancel();
            deadline.cancel();
        });
    };
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) finish();
    });
    if (seconds > 0) {
        deadline.expires_after(std::chrono::seconds(seconds));
        deadline.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) finish();
        });
    }
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
}
