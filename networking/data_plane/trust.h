#pragma once
// Trust material of the data plane, derived from the 32-byte cluster key alone:
// every node of a cluster computes the same certificate authority, member name and
// scouting port, and issues itself a fresh member certificate under that authority.

#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace networking::data_plane {

inline constexpr std::string_view kAuthorityCommonName = "Tavix data-plane authority";
inline constexpr std::string_view kOrganization = "Tavix";
inline constexpr std::string_view kMemberNamePrefix = "tavix-dataplane-";
inline constexpr std::string_view kMemberNameSuffix = ".invalid";
inline constexpr std::string_view kScoutingGroup = "224.0.0.224";
inline constexpr std::string_view kScoutingLabel = "tavix-zenoh-scout-v1";
// HKDF info for the authority key. Changing it splits every existing cluster.
inline constexpr std::string_view kAuthorityLabel = "tavix-dp-ca-key-1";
static_assert(kAuthorityLabel.size() == 17);

// Scouting ports are 20000 + (word mod 7000), skipping the remainders 2000 and 1027.
inline constexpr std::uint16_t kScoutingPortBase = 20000;
inline constexpr std::uint32_t kScoutingPortSpan = 7000;
std::uint16_t scouting_port_from_word(std::uint32_t digest_word);

struct DataPlaneTrust {
    std::string ca_certificate_pem;
    std::string member_certificate_pem;
    SecretString member_key_pem;  // PKCS#8 PEM; wiped on release
    std::string member_name;
    std::uint16_t scouting_port = 0;

    static Result<DataPlaneTrust> derive(std::span<const std::uint8_t, 32> cluster_key);

    // "224.0.0.224:<port>"
    std::string scouting_address() const;
};

// Trust material of this process: derive() applied to the process-wide cluster key
// (read from the environment on first use). Nothing is cached: each call gives the
// same authority, member name and scouting port, and a fresh member key and certificate.
Result<DataPlaneTrust> data_plane_trust();

// Error texts of derive(); nothing is ever appended to them.
namespace trust_errors {
inline constexpr std::string_view kAuthorityKey = "data-plane authority key derivation failed";
inline constexpr std::string_view kAuthorityCertificate = "data-plane authority certificate failed";
inline constexpr std::string_view kMemberKey = "data-plane member key generation failed";
inline constexpr std::string_view kMemberName = "data-plane member name is invalid";
inline constexpr std::string_view kMemberCertificate = "data-plane member certificate failed";
}  // namespace trust_errors

}  // namespace networking::data_plane
