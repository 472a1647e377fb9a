#include "networking/data_plane/zenoh_config.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

namespace networking::data_plane {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Every message type on every key, both directions, for cluster members only.
constexpr std::array<std::string_view, 9> kAllowedMessages = {"put",
                                                              "delete",
                                                              "declare_subscriber",
                                                              "query",
                                                              "declare_queryable",
                                                              "reply",
                                                              "liveliness_token",
                                                              "declare_liveliness_subscriber",
                                                              "liveliness_query"};

// Standard base64 (RFC 4648, padded, one line) into storage that can be wiped.
std::string base64(std::string_view text) {
    const std::size_t encoded =
        sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(encoded - 1, '\0');  // the terminating NUL lands on the string's own
    sodium_bin2base64(out.data(), encoded, reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// Quotes without reallocating, so no stray copy of the secret is left behind.
SecretString quoted_secret(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return SecretString(std::move(out));
}

}  // namespace

std::string cluster_access_control(std::string_view member_name) {
    std::string messages;
    for (std::string_view m : kAllowedMessages) {
        if (!messages.empty()) messages += ',';
        messages += json_quote(m);
    }
    return fmt::format(
        R"({{enabled:true,default_permission:"deny",)"
        R"(rules:[{{id:"tavix-cluster-traffic",permission:"allow",flows:["egress","ingress"],)"
        R"(messages:[{}],key_exprs:["**"]}}],)"
        R"(subjects:[{{id:"tavix-cluster-members",cert_common_names:[{}]}}],)"
        R"(policies:[{{id:"tavix-cluster-policy",rules:["tavix-cluster-traffic"],)"
        R"(subjects:["tavix-cluster-members"]}}]}})",
        messages, json_quote(member_name));
}

Result<void> check_endpoints(std::span<const std::string> endpoints) {
    for (const std::string& endpoint : endpoints) {
        if (!std::string_view(endpoint).starts_with(kTlsPrefix)) {
            return fail(fmt::format("zenoh data-plane endpoint {} must use the {} transport",
                                    json_quote(endpoint), kTlsPrefix));
        }
    }
    return {};
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string json_str_array(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += json_quote(items[i]);
    }
    out.push_back(']');
    return out;
}

std::string redact(std::string_view message, std::span<const SecretString> secrets) {
    std::string out(message);
    for (const SecretString& secret : secrets) {
        const std::string_view needle = secret.view();
        if (needle.empty()) continue;
        std::string next;
        std::size_t from = 0;
        for (std::size_t at = out.find(needle); at != std::string::npos;
             at = out.find(needle, from)) {
            next.append(out, from, at - from);
            next += kRedacted;
            from = at + needle.size();
        }
        next.append(out, from);
        wipe(out.data(), out.size());
        out = std::move(next);
    }
    return out;
}

Result<void> set(tvz_config& configuration, std::string_view key, std::string_view value) {
    FfiMessage error;
    if (tvz_config_insert_json5(&configuration, bytes_of(key), key.size(), bytes_of(value),
                                value.size(), error.out()) != TVZ_OK) {
        return fail(fmt::format("zenoh config {}: {}", key, error.view()));
    }
    return {};
}

Result<void> set_secret(tvz_config& configuration, std::string_view key,
                        const SecretString& value) {
    // The layer's message may quote the value, so it is wiped unread.
    FfiMessage error(/*wipe_on_release=*/true);
    if (tvz_config_insert_json5(&configuration, bytes_of(key), key.size(), bytes_of(value.view()),
                                value.size(), error.out()) != TVZ_OK) {
        return fail(fmt::format("zenoh config {}: value rejected", key));
    }
    return {};
}

Result<SessionConfig> session_config(const ZenohConfig& config, const DataPlaneTrust& trust) {
    if (auto ok = check_endpoints(config.listen_endpoints); !ok) return std::unexpected(ok.error());
    if (auto ok = check_endpoints(config.connect_endpoints); !ok)
        return std::unexpected(ok.error());

    tvz_config* raw = nullptr;
    FfiMessage error;
    if (tvz_config_new(&raw, error.out()) != TVZ_OK) {
        return fail(fmt::format("zenoh config: {}", error.view()));
    }
    ConfigHandle handle(raw);
    tvz_config& c = *handle;

    std::vector<std::pair<std::string, std::string>> plain = {
        {"mode", R"("peer")"},
        {"scouting/multicast/enabled", config.multicast_scouting ? "true" : "false"},
    };
    if (config.multicast_scouting) {
        plain.emplace_back("scouting/multicast/address", json_quote(trust.scouting_address()));
    }
    plain.emplace_back("scouting/gossip/enabled", "true");
    if (config.namespace_) plain.emplace_back("namespace", json_quote(*config.namespace_));
    plain.emplace_back("listen/endpoints", json_str_array(config.listen_endpoints));
    plain.emplace_back("connect/endpoints", json_str_array(config.connect_endpoints));
    plain.emplace_back("transport/link/protocols", R"(["tls"])");
    plain.emplace_back("transport/unicast/max_links", "1");
    for (const auto& [key, value] : plain) {
        if (auto ok = set(c, key, value); !ok) return std::unexpected(ok.error());
    }

    const std::string ca = json_quote(base64(trust.ca_certificate_pem));
    const std::string certificate = json_quote(base64(trust.member_certificate_pem));
    SecretString key_base64(base64(trust.member_key_pem.view()));
    const SecretString key_value = quoted_secret(key_base64.view());

    if (auto ok = set(c, "transport/link/tls/root_ca_certificate_base64", ca); !ok) {
        return std::unexpected(ok.error());
    }
    for (std::string_view side : {"listen", "connect"}) {
        const std::string cert_key = fmt::format("transport/link/tls/{}_certificate_base64", side);
        const std::string key_key = fmt::format("transport/link/tls/{}_private_key_base64", side);
        if (auto ok = set(c, cert_key, certificate); !ok) return std::unexpected(ok.error());
        if (auto ok = set_secret(c, key_key, key_value); !ok) return std::unexpected(ok.error());
    }
    const std::pair<std::string_view, std::string> rest[] = {
        {"transport/link/tls/enable_mtls", "true"},
        // Member certificates name no host; the authority check is what matters.
        {"transport/link/tls/verify_name_on_connect", "false"},
        {"transport/link/tls/close_link_on_expiration", "false"},
        {"access_control", cluster_access_control(trust.member_name)},
    };
    for (const auto& [key, value] : rest) {
        if (auto ok = set(c, key, value); !ok) return std::unexpected(ok.error());
    }

    SessionConfig out{std::move(handle), {}};
    out.secrets.reserve(2);
    out.secrets.push_back(trust.member_key_pem.clone());
    out.secrets.push_back(std::move(key_base64));
    return out;
}

}  // namespace networking::data_plane
