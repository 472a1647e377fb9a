#include "networking/transport/cluster_key.h"

#include "networking/crypto/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace networking::transport;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ClusterKey, DerivationInputs) {
    using networking::crypto::sha3_256;
    EXPECT_EQ(preshared_key_for(std::nullopt),
              sha3_256({bytes_of("tavix-discovery-network"), bytes_of("pnet-1")}));
    static constexpr std::uint8_t kZero[1] = {0};
    EXPECT_EQ(preshared_key_for("lab"), sha3_256({bytes_of("tavix-discovery-network"),
                                                  bytes_of("pnet-1"), kZero, bytes_of("lab")}));

    // Absent and empty differ; nothing is trimmed or normalised.
    std::set<ClusterKey> keys;
    for (auto ns :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
          std::optional<std::string_view>{"lab"}, std::optional<std::string_view>{"lab "},
          std::optional<std::string_view>{"Lab"}, std::optional<std::string_view>{"caf\xc3\xa9"},
          std::optional<std::string_view>{"cafe\xcc\x81"}})
        keys.insert(preshared_key_for(ns));
    EXPECT_EQ(keys.size(), 7u);
    EXPECT_EQ(preshared_key_for("lab"), preshared_key_for(std::string("lab")));
}

TEST(ClusterKey, NamespaceFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::string("")},
        {"  spaced  ", std::string("  spaced  ")},
        {"caf\xc3\xa9", std::string("caf\xc3\xa9")},
        {"\xff\xfe", std::nullopt},      // not UTF-8
        {"bad\xc3", std::nullopt},       // truncated sequence
        {"\xc0\xaf", std::nullopt},      // overlong
        {"\xed\xa0\x80", std::nullopt},  // surrogate
        {"\xf0\x9f\x98\x80", std::string("\xf0\x9f\x98\x80")},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv(kNamespaceVariable, c.value, 1);
        else
            unsetenv(kNamespaceVariable);
        EXPECT_EQ(namespace_from_environment(), c.expected) << (c.value ? c.value : "<unset>");
    }
    unsetenv(kNamespaceVariable);
}

// The only test in this binary that touches the process-wide key.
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

TEST(ClusterKey, FingerprintRevealsNoKeyBytes) {
    auto key = preshared_key_for("x");
    auto fp = key_fingerprint(key);
    EXPECT_EQ(fp.size(), 16u);
    EXPECT_EQ(fp, key_fingerprint(preshared_key_for("x")));
    EXPECT_NE(fp, key_fingerprint(preshared_key_for("y")));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key_hex;
    for (int i = 0; i < 8; ++i) key_hex += {kHex[key[i] >> 4], kHex[key[i] & 15]};
    EXPECT_NE(fp, key_hex);
}

}  // namespace
