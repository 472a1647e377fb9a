#include "networking/crypto/cluster_key.h"

#include "networking/crypto/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using namespace networking::crypto;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ClusterKey, DerivationInputs) {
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

}  // namespace
