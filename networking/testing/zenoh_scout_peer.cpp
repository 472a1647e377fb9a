// One side of the multicast scouting test, run by the test inside a network namespace:
// opens a session of the process's cluster (TAVIX_LIBP2P_NAMESPACE) with multicast
// scouting on and no connect endpoints, then publishes its role on "scout" until it has
// heard the other role and has kept publishing a while longer for the other side.
// Usage: zenoh_scout_peer <role> <other role>. Exit 0 on success.

#include "networking/crypto/cluster_key.h"
#include "networking/testing/zenoh_support.h"

#include <cstdio>

using namespace networking;
using namespace networking::data_plane;
using namespace networking::testing;

namespace {

int run(const std::string& role, const std::string& other) {
    Runtime runtime;
    auto opened = runtime.run(ZenohSession::open({{"tls/0.0.0.0:0"}, {}, std::nullopt, true}));
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", role.c_str(), opened.error().message.c_str());
        return 1;
    }
    auto session = *opened;
    auto trust = data_plane_trust();
    if (!trust || session->scouting_address() != trust->scouting_address()) {
        std::fprintf(stderr, "%s: unexpected scouting address\n", role.c_str());
        return 1;
    }
    if (auto ok = runtime.run(session->subscribe("scout")); !ok) return 1;

    auto heard = runtime.start(session->recv());
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    std::optional<std::chrono::steady_clock::time_point> heard_at;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!runtime.run(session->publish("scout", bytes(role)))) return 1;
        if (!heard_at && heard.wait_for(100ms) == std::future_status::ready) {
            auto pair = heard.get();
            // Our own samples come back locally; wait for the other side's.
            if (pair && text(pair->data) == other) {
                heard_at = std::chrono::steady_clock::now();
                // Counted while both are up: the other side may finish before we do.
                if (!wait_until([&] { return session->connected_peer_count() == 1; }, 5s)) {
                    std::fprintf(stderr, "%s: %zu peers\n", role.c_str(),
                                 session->connected_peer_count());
                    return 1;
                }
            } else {
                heard = runtime.start(session->recv());
            }
        }
        if (heard_at && std::chrono::steady_clock::now() - *heard_at > 3s) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!heard_at) {
        std::fprintf(stderr, "%s: never heard %s\n", role.c_str(), other.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
}
