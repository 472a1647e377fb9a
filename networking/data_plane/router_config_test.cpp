#include "networking/data_plane/router_config.h"

#include "networking/data_plane/zenoh_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace networking;
using namespace networking::data_plane;

DataPlaneTrust trust_for(std::uint8_t fill) {
    std::array<std::uint8_t, 32> key{};
    key.fill(fill);
    auto trust = DataPlaneTrust::derive(key);
    EXPECT_TRUE(trust) << trust.error().message;
    return std::move(*trust);
}

std::string base64_of(std::string_view text) {
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

const RouterFiles kFiles{"/etc/tavix/ca.pem", "/etc/tavix/router.pem", "/etc/tavix/router.key"};

bool contains(const SecretString& text, std::string_view part) {
    return text.view().find(part) != std::string_view::npos;
}

TEST(RouterConfig, OnlyTlsEndpointsAndAtLeastOne) {
    const auto trust = trust_for(3);
    struct Case {
        std::vector<std::string> listen;
        std::string error;
    };
    const Case cases[] = {
        {{}, "the router needs at least one listen endpoint"},
        {{"tcp/0.0.0.0:7447"},
         R"(zenoh data-plane endpoint "tcp/0.0.0.0:7447" must use the tls/ transport)"},
        {{"tls/0.0.0.0:7447", "quic/0.0.0.0:7447"},
         R"(zenoh data-plane endpoint "quic/0.0.0.0:7447" must use the tls/ transport)"},
    };
    for (const Case& c : cases) {
        auto text = router_config(c.listen, kFiles, trust.member_name, {});
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.error);
    }
}

TEST(RouterConfig, NamesTheFilesAndAppliesTheMembersRulesWithoutKeyMaterial) {
    const auto trust = trust_for(3);
    const std::vector<std::string> listen{"tls/0.0.0.0:7447", "tls/[::]:7447"};
    auto text = router_config(listen, kFiles, trust.member_name, {});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_FALSE(contains(*text, "gateway"));
    for (std::string_view part : {
             R"(mode: "router")",
             R"(listen: { endpoints: ["tls/0.0.0.0:7447","tls/[::]:7447"] })",
             R"(multicast: { enabled: false })",
             R"(gossip: { enabled: false })",
             R"(protocols: ["tls"])",
             R"(root_ca_certificate: "/etc/tavix/ca.pem")",
             R"(listen_certificate: "/etc/tavix/router.pem")",
             R"(connect_certificate: "/etc/tavix/router.pem")",
             R"(listen_private_key: "/etc/tavix/router.key")",
             R"(connect_private_key: "/etc/tavix/router.key")",
             "enable_mtls: true",
             "verify_name_on_connect: false",
         }) {
        EXPECT_TRUE(contains(*text, part)) << part << "\n" << text->view();
    }
    // The very rules the members apply, for the same member name.
    EXPECT_TRUE(contains(*text, "access_control: " + cluster_access_control(trust.member_name)));
    EXPECT_FALSE(contains(*text, "PRIVATE KEY"));
    EXPECT_FALSE(contains(*text, base64_of(trust.member_key_pem.view())));
    EXPECT_FALSE(contains(*text, "_base64"));
}

TEST(RouterConfig, InlineKeyReplacesTheKeyFileOnly) {
    const auto trust = trust_for(5);
    const std::vector<std::string> listen{"tls/10.0.0.1:7447"};
    auto text = router_config(listen, kFiles, trust.member_name, {}, &trust.member_key_pem);
    ASSERT_TRUE(text) << text.error().message;
    const std::string key = base64_of(trust.member_key_pem.view());
    EXPECT_TRUE(contains(*text, "listen_private_key_base64: \"" + key + "\""));
    EXPECT_TRUE(contains(*text, "connect_private_key_base64: \"" + key + "\""));
    EXPECT_FALSE(contains(*text, "router.key"));
    EXPECT_TRUE(contains(*text, R"(listen_certificate: "/etc/tavix/router.pem")"));
}

TEST(RouterConfig, EachSiteInterfaceIsASubregionAndTheRestShareOne) {
    const auto trust = trust_for(3);
    const std::vector<std::string> listen{"tls/0.0.0.0:7447"};
    const std::vector<std::string> sites{"eth1", "vlan\"20"};
    auto text = router_config(listen, kFiles, trust.member_name, sites);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(contains(*text,
                         "  gateway: {\n"
                         "    south: [\n"
                         "      { filters: [{ interfaces: [\"eth1\"] }] },\n"
                         "      { filters: [{ interfaces: [\"vlan\\\"20\"] }] },\n"
                         "      {},\n"
                         "    ],\n"
                         "  },\n"))
        << text->view();
}

}  // namespace
