// libFuzzer target: arbitrary bytes as a framed RPC. Decoding must never crash or read
// out of bounds, and whatever decodes must survive a re-encode/decode round trip. Each
// decoded RPC is then routed by a router that carries two topics, as a neighbour's would
// be: no poll may run more signature checks than its budget, and the queues towards
// peers and the message cache must stay under their byte caps.
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/router.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/signing.h"

#include <array>
#include <cstdlib>

using namespace networking::gossipsub;
namespace crypto = networking::crypto;

namespace {

// A small budget, so that RPCs with a few messages already need several polls.
constexpr std::size_t kFuzzBudget = 3;

crypto::Ed25519Keypair key_from(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    return crypto::Ed25519Keypair::from_seed(seed);
}

struct Fixture {
    Instant now = Instant{} + std::chrono::hours(1);
    Router router{key_from(1), *overlay_config(std::nullopt), 1, 1};
    crypto::PeerId neighbour = crypto::PeerId::from_public_key(key_from(2).public_key());
    crypto::PeerId listener = crypto::PeerId::from_public_key(key_from(3).public_key());

    Fixture() {
        (void)router.subscribe("a", now);
        (void)router.subscribe("b", now);
        router.add_peer(neighbour, false, now);
        router.add_peer(listener, true, now);
        Rpc sub;
        sub.subscriptions = {SubOpts{true, "a"}, SubOpts{true, "b"}};
        router.handle_rpc(listener, sub, now);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto header = decode_frame_header(in, kMaxTransmitSize);
    if (header.status == FrameStatus::ok && header.header_length + header.length <= size)
        (void)decode_rpc(in.subspan(header.header_length, header.length));
    auto rpc = decode_rpc(in);
    if (!rpc) return 0;
    for (const auto& m : rpc->publish) (void)validate_strict(m);
    auto again = decode_rpc(encode_rpc(*rpc));
    if (!again || !(*again == *rpc)) std::abort();

    static Fixture f;
    if (!f.router.has_peer(f.neighbour)) f.router.add_peer(f.neighbour, false, f.now);
    InboundRpc inbound{std::move(*rpc)};
    for (bool done = false; !done;) {
        f.router.set_verification_budget(kFuzzBudget);
        const std::size_t before = f.router.stats().verifications;
        done = f.router.route_rpc(f.neighbour, inbound, f.now);
        if (f.router.stats().verifications - before > kFuzzBudget) std::abort();
    }
    while (f.router.poll_event()) {
    }
    (void)f.router.take_peers_to_cut();
    f.now += std::chrono::milliseconds(250);
    f.router.heartbeat(f.now);
    if (f.router.queued_bytes() > kMaxQueuedBytesPerOverlay) std::abort();
    if (f.router.message_cache().bytes() > kMaxMessageCacheBytes) std::abort();
    // The listener reads now and then, the neighbour never does.
    while (f.router.next_frame(f.listener, f.now)) {
    }
    return 0;
}
