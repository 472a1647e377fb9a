#pragma once
// Turns the caller's wishes (ZenohConfig) and the cluster's trust material into one
// Zenoh configuration: a TLS-only peer with mutual authentication, access rules that
// admit only cluster members, and scouting on the cluster's own multicast port.

#include "networking/data_plane/trust.h"
#include "networking/data_plane/zenoh_handles.h"
#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace networking::data_plane {

struct ZenohConfig {
    std::vector<std::string> listen_endpoints;   // e.g. "tls/0.0.0.0:7447"
    std::vector<std::string> connect_endpoints;  // same form
    std::optional<std::string> namespace_;       // Zenoh namespace; none when absent
    bool multicast_scouting = false;
};

// The only transport the data plane accepts: everything else would bypass the trust.
inline constexpr std::string_view kTlsPrefix = "tls/";

// The finished configuration and the key texts (member key PEM, then its base64 form)
// kept only until the session has opened, to clean error texts; wiped on release.
struct SessionConfig {
    ConfigHandle config;
    std::vector<SecretString> secrets;
};

Result<SessionConfig> session_config(const ZenohConfig& config, const DataPlaneTrust& trust);

// Inserts a JSON5 value at a key path; the error carries the configuration layer's text.
Result<void> set(tvz_config& configuration, std::string_view key, std::string_view value);

// The same for values that carry key material: the error names the key path only.
Result<void> set_secret(tvz_config& configuration, std::string_view key, const SecretString& value);

// The access rules every member applies, as one JSON5 object: every message type on
// every key, both directions, only on links whose peer certificate names `member_name`;
// everything else denied. A router the members use applies the same.
std::string cluster_access_control(std::string_view member_name);

// Fails, naming the first entry, unless every endpoint begins with "tls/".
Result<void> check_endpoints(std::span<const std::string> endpoints);

// A double-quoted JSON5 string: backslash before '"' and '\', tab/CR/LF as \t \r \n.
std::string json_quote(std::string_view text);

// ["a","b"] with no spaces; [] when empty.
std::string json_str_array(std::span<const std::string> items);

// Every non-overlapping occurrence of each non-empty secret, in list order, becomes
// "<redacted>".
std::string redact(std::string_view message, std::span<const SecretString> secrets);

}  // namespace networking::data_plane
