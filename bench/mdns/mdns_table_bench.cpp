// Heap held by the mDNS discovered table after 1,000 made-up peers announce
// themselves, for three kinds of flood. The anchor, measured in the same run, is the
// same flood into a table with the caps lifted: the ratio is what the caps save.
//
//   mdns_table_bench [peers]

#include "networking/discovery/mdns/engine.h"
#include "networking/discovery/mdns/packets.h"

#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace networking;
using namespace networking::discovery::mdns;
using boost::asio::ip::address_v4;

namespace {

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

struct Flood {
    const char* name;
    bool forged_senders;  // each peer from its own source address
    int addresses;        // per announcement
};

struct Outcome {
    std::size_t heap = 0, peers = 0, addresses = 0, datagram_bytes = 0;
};

Outcome run(const Flood& flood, int peers, TableLimits limits) {
    // Datagrams are built before measuring, so only what the engine keeps counts.
    std::vector<std::pair<address_v4, std::vector<std::uint8_t>>> datagrams;
    std::size_t datagram_bytes = 0;
    for (int i = 0; i < peers; ++i) {
        crypto::Ed25519PublicKey key{};
        for (int b = 0; b < 4; ++b) key[b] = static_cast<std::uint8_t>(i >> (8 * b));
        const auto id = crypto::PeerId::from_public_key(key);
        const address_v4 source =
            flood.forged_senders ? address_v4(0x0b000000u + i) : address_v4(0x0a000042u);
        std::vector<multiaddr::Multiaddr> addrs;
        for (int a = 0; a < flood.addresses; ++a)
            addrs.push_back(
                *multiaddr::Multiaddr::parse("/ip4/10.0.0.66/tcp/" + std::to_string(1000 + a)));
        for (auto& p :
             build_responses({"floodfloodfloodfloodfloodfloodflood", &id, addrs, source, 3600})) {
            datagram_bytes += p.size();
            datagrams.emplace_back(source, std::move(p));
        }
    }
    const auto me = address_v4(0x0a000001u);
    const auto local = crypto::PeerId::from_public_key(crypto::Ed25519PublicKey{});
    const std::size_t before = heap_in_use();
    Outcome out;
    {
        // The table at its caps: every sender counts as on the link and the admission
        // rate limits are opened wide, so that all of the flood reaches the table.
        AdmissionLimits wide;
        wide.quiet_burst = wide.shared_burst = wide.per_source_burst = 1'000'000;
        wide.quiet_interval = wide.shared_interval = wide.per_source_interval =
            std::chrono::nanoseconds(1);
        Engine engine(local, {}, Config{}, 1, limits, wide);
        engine.add_interface(boost::asio::ip::network_v4(me, 0), TimePoint{});
        (void)engine.take_transmits();
        for (auto& [source, bytes] : datagrams) {
            engine.on_datagram(me, source, bytes, TimePoint{});
            (void)engine.take_events();
        }
        out.heap = heap_in_use() - before;
        out.peers = engine.table().peer_count();
        out.addresses = engine.table().address_count();
    }
    out.datagram_bytes = datagram_bytes;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int peers = argc > 1 ? std::stoi(argv[1]) : 1000;
    const Flood floods[] = {
        {"one sender, 1 address each", false, 1},
        {"forged senders, 1 address each", true, 1},
        {"forged senders, 16 addresses each", true, 16},
    };
    const TableLimits uncapped{1u << 30, 1u << 30, 1u << 30};
    std::printf(
        "mDNS discovered table after %d made-up peers (caps: %zu peers, %zu per sender, %zu "
        "addresses per peer)\n",
        peers, kMaxPeers, kMaxPeersPerSource, kMaxAddressesPerPeer);
    std::printf("%-36s %8s %8s %12s %14s %10s\n", "flood", "peers", "addrs", "heap bytes",
                "uncapped bytes", "capped/uncapped");
    for (const Flood& f : floods) {
        const Outcome capped = run(f, peers, TableLimits{});
        const Outcome open = run(f, peers, uncapped);
        std::printf(
            "%-36s %8zu %8zu %12zu %14zu %10.3f\n", f.name, capped.peers, capped.addresses,
            capped.heap, open.heap,
            open.heap ? static_cast<double>(capped.heap) / static_cast<double>(open.heap) : 0.0);
        std::printf(
            "%-36s %8s %8s %12s bytes per held address: %.0f (datagrams received: %zu bytes)\n", "",
            "", "", "",
            capped.addresses
                ? static_cast<double>(capped.heap) / static_cast<double>(capped.addresses)
                : 0.0,
            capped.datagram_bytes);
    }
    return 0;
}
