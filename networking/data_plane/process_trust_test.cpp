// The process-wide cluster key as the data plane sees it: read once from the
// environment, shared by concurrent first users, and the same trust after a change of
// the variable. Its own binary: the key is fixed for the life of a process.
#include "networking/crypto/cluster_key.h"
#include "networking/data_plane/trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace networking::crypto;
using networking::data_plane::data_plane_trust;

TEST(ClusterKey, ProcessKeyIsReadOnceAndSharedByConcurrentFirstUsers) {
    setenv(kNamespaceVariable, "first", 1);
    auto before = data_plane_trust();
    ASSERT_TRUE(before.has_value());

    std::vector<const ClusterKey*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &PNET_PRESHARED_KEY(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*seen[0], preshared_key_for("first"));

    setenv(kNamespaceVariable, "second", 1);
    EXPECT_EQ(PNET_PRESHARED_KEY(), preshared_key_for("first"));
    auto after = data_plane_trust();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->ca_certificate_pem, before->ca_certificate_pem);
    EXPECT_EQ(after->member_name, before->member_name);
    EXPECT_EQ(after->scouting_port, before->scouting_port);
    EXPECT_NE(after->member_certificate_pem, before->member_certificate_pem);
    unsetenv(kNamespaceVariable);
}

}  // namespace
