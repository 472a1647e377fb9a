// A cluster member in a process of its own, for tests that need to freeze a peer
// (SIGSTOP) while the test's own session keeps talking to it. Listens on loopback with
// the trust of cluster key <fill> (32 bytes of that value), subscribes to "frozen" and
// reports on stdout, one line each: "pid <n>", "listening <locator>", and "heard" once
// the first sample has arrived. Reads samples until killed; gives up after 60 s
// without any sample.
// Usage: zenoh_member_peer <fill>

#include "networking/testing/zenoh_support.h"

#include <unistd.h>

#include <cstdio>

using namespace networking;
using namespace networking::data_plane;
using namespace networking::testing;

namespace {

int run(std::uint8_t fill) {
    Runtime runtime;
    auto opened = runtime.run(ZenohSession::open_with_trust(
        {{"tls/127.0.0.1:0"}, {}, std::nullopt, false}, trust_for(fill)));
    if (!opened) {
        std::fprintf(stderr, "member: %s\n", opened.error().message.c_str());
        return 1;
    }
    auto session = *opened;
    if (!runtime.run(session->subscribe("frozen"))) return 1;
    std::printf("pid %d\nlistening %s\n", static_cast<int>(::getpid()),
                session->listen_addresses().at(0).c_str());
    std::fflush(stdout);

    bool heard = false;
    while (true) {
        auto next = runtime.start(session->recv());
        if (next.wait_for(60s) != std::future_status::ready) return heard ? 0 : 1;
        if (!next.get()) return 1;
        if (!heard) {
            heard = true;
            std::printf("heard\n");
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        return run(static_cast<std::uint8_t>(std::stoi(argv[1])));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "member: %s\n", e.what());
        return 1;
    }
}
