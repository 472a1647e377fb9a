// Multicast scouting between two namespaces joined by a veth pair: the only place the
// test lets Zenoh's multicast out, since scouting sends on every interface it sees.

#include "networking/testing/netns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>
#include <cstdlib>
#include <future>
#include <string>

namespace {

using networking::testing::NamespacePair;
using networking::testing::shell;

TEST(ZenohScouting, MembersInTwoNamespacesFindEachOtherByMulticast) {
    NamespacePair namespaces("tvzs" + std::to_string(::getpid()));
    if (const std::string why = namespaces.create(); !why.empty()) GTEST_SKIP() << why;

    // Both sides derive the same cluster from the same name, in their own processes.
    const std::string cluster = "scouting-test-" + std::to_string(::getpid());
    auto side = [&](const std::string& ns, const char* role, const char* other) {
        return std::async(std::launch::async, [=] {
            return shell("timeout 90 ip netns exec " + ns + " env TAVIX_LIBP2P_NAMESPACE=" +
                             cluster + " " + ZENOH_SCOUT_PEER + " " + role + " " + other,
                         /*quiet=*/false);
        });
    };
    auto a = side(namespaces.a(), "alpha", "beta");
    auto b = side(namespaces.b(), "beta", "alpha");
    EXPECT_EQ(a.get(), 0) << "alpha did not find beta by scouting";
    EXPECT_EQ(b.get(), 0) << "beta did not find alpha by scouting";
}

}  // namespace
