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

std::string json_at(tvz_config& config, std::string_view key) {
    FfiMessage json;
    FfiMessage error;
    if (tvz_config_get_json(&config, bytes_of(key), key.size(), json.out(), error.out()) !=
        TVZ_OK) {
        return "<error: " + error.text() + ">";
    }
    return json.text();
}

std::string base64_of(std::string_view text) {
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

TEST(ZenohConfig, EndpointsMustBeTlsAndListenIsCheckedFirst) {
    const auto trust = trust_for(7);
    struct Case {
        std::vector<std::string> listen, connect;
        std::string offending;
    };
    const Case cases[] = {
        {{"TLS/10.0.0.1:7447"}, {}, R"("TLS/10.0.0.1:7447")"},
        {{"tcp/10.0.0.1:7447"}, {}, R"("tcp/10.0.0.1:7447")"},
        {{"tls"}, {}, R"("tls")"},
        {{}, {"tls/10.0.0.1:1", ""}, R"("")"},
        {{"tls/10.0.0.1:1", "udp/x\"y\\z"}, {"quic/a"}, R"("udp/x\"y\\z")"},
        {{"tls/10.0.0.1:1"}, {"quic/a", "tcp/b"}, R"("quic/a")"},
    };
    for (const Case& c : cases) {
        auto built = session_config({c.listen, c.connect, std::nullopt, false}, trust);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message,
                  "zenoh data-plane endpoint " + c.offending + " must use the tls/ transport");
    }
}

TEST(ZenohConfig, QuotesEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(json_str_array(std::vector<std::string>{}), "[]");
    EXPECT_EQ(json_str_array(std::vector<std::string>{"tls/1.2.3.4:5"}), R"(["tls/1.2.3.4:5"])");
    EXPECT_EQ(json_str_array(std::vector<std::string>{"a\"b", "c\\d", "t\tr\rn\n", "é"}),
              R"(["a\"b","c\\d","t\tr\rn\n","é"])");
    EXPECT_EQ(json_quote("\\\""), R"("\\\"")");
}

TEST(ZenohConfig, BuildsTheTlsOnlyPeerWithoutMulticast) {
    const auto trust = trust_for(7);
    auto built = session_config({{"tls/127.0.0.1:0"}, {}, std::nullopt, false}, trust);
    ASSERT_TRUE(built) << built.error().message;
    tvz_config& c = *built->config;
    EXPECT_EQ(json_at(c, "mode"), R"("peer")");
    EXPECT_EQ(json_at(c, "scouting/multicast/enabled"), "false");
    EXPECT_NE(json_at(c, "scouting/multicast/address"), '"' + trust.scouting_address() + '"');
    EXPECT_EQ(json_at(c, "scouting/gossip/enabled"), "true");
    EXPECT_EQ(json_at(c, "listen/endpoints"), R"(["tls/127.0.0.1:0"])");
    EXPECT_EQ(json_at(c, "connect/endpoints"), "[]");
    EXPECT_EQ(json_at(c, "transport/link/protocols"), R"(["tls"])");
    EXPECT_EQ(json_at(c, "transport/unicast/max_links"), "1");
    EXPECT_EQ(json_at(c, "transport/link/tls/root_ca_certificate_base64"),
              '"' + base64_of(trust.ca_certificate_pem) + '"');
    for (std::string side : {"listen", "connect"}) {
        EXPECT_EQ(json_at(c, "transport/link/tls/" + side + "_certificate_base64"),
                  '"' + base64_of(trust.member_certificate_pem) + '"');
    }
    EXPECT_EQ(json_at(c, "transport/link/tls/enable_mtls"), "true");
    EXPECT_EQ(json_at(c, "transport/link/tls/verify_name_on_connect"), "false");
    EXPECT_EQ(json_at(c, "transport/link/tls/close_link_on_expiration"), "false");

    const std::string acl = json_at(c, "access_control");
    EXPECT_NE(acl.find(R"("default_permission":"deny")"), std::string::npos) << acl;
    EXPECT_NE(acl.find(R"("cert_common_names":[")" + trust.member_name + "\"]"), std::string::npos)
        << acl;
    for (const char* message :
         {"put", "delete", "declare_subscriber", "query", "declare_queryable", "reply",
          "liveliness_token", "declare_liveliness_subscriber", "liveliness_query"}) {
        EXPECT_NE(acl.find(std::string("\"") + message + "\""), std::string::npos) << message;
    }

    ASSERT_EQ(built->secrets.size(), 2u);
    EXPECT_EQ(built->secrets[0].view(), trust.member_key_pem.view());
    EXPECT_EQ(built->secrets[1].view(), base64_of(trust.member_key_pem.view()));
}

TEST(ZenohConfig, MulticastAddressAndEscapedNamespace) {
    const auto trust = trust_for(9);
    auto built = session_config({{}, {}, std::string("ns\"with\\odd"), true}, trust);
    ASSERT_TRUE(built) << built.error().message;
    tvz_config& c = *built->config;
    EXPECT_EQ(json_at(c, "scouting/multicast/enabled"), "true");
    EXPECT_EQ(json_at(c, "scouting/multicast/address"), '"' + trust.scouting_address() + '"');
    EXPECT_EQ(json_at(c, "scouting/gossip/enabled"), "true");
    EXPECT_EQ(json_at(c, "namespace"), R"("ns\"with\\odd")");
    EXPECT_EQ(json_at(c, "listen/endpoints"), "[]");
}

TEST(ZenohConfig, SetPassesTheLayersMessageButSetSecretHidesTheValue) {
    tvz_config* raw = nullptr;
    FfiMessage error;
    ASSERT_EQ(tvz_config_new(&raw, error.out()), TVZ_OK);
    ConfigHandle config(raw);

    auto plain = set(*config, "mode", R"("conductor")");
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().message.starts_with("zenoh config mode: ")) << plain.error().message;
    EXPECT_GT(plain.error().message.size(), std::string("zenoh config mode: ").size());

    // Not valid JSON5, so the layer rejects it and would quote it back.
    const SecretString key_like("\"LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t{oops");
    const std::string path = "transport/link/tls/listen_private_key_base64";
    auto secret = set_secret(*config, path, key_like);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message, "zenoh config " + path + ": value rejected");

    EXPECT_TRUE(set(*config, "transport/unicast/max_links", "1"));
    EXPECT_FALSE(set(*config, "no/such/key", "1"));
}

TEST(ZenohConfig, RedactReplacesEveryOccurrenceOfEachSecret) {
    std::vector<SecretString> secrets;
    secrets.emplace_back("PEM");
    secrets.emplace_back("");
    secrets.emplace_back("QkFTRTY0");
    struct Case {
        std::string message, expected;
    };
    const Case cases[] = {
        {"no secret here", "no secret here"},
        {"QkFTRTY0 then QkFTRTY0", "<redacted> then <redacted>"},
        {"PEMPEM and QkFTRTY0PEM", "<redacted><redacted> and <redacted><redacted>"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact(c.message, secrets), c.expected) << c.message;

    std::vector<SecretString> overlapping;
    overlapping.emplace_back("aa");
    EXPECT_EQ(redact("aaa", overlapping), "<redacted>a");
    EXPECT_EQ(redact("message", std::vector<SecretString>{}), "message");
}

}  // namespace
