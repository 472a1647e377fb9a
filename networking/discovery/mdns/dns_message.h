#pragma once
// DNS messages as mDNS uses them: a header, questions and three sections of resource
// records. A, AAAA, PTR, TXT and SRV data are decoded; any other type keeps its raw
// bytes. Parsing is a pure function over untrusted bytes: every count and length is
// checked against the datagram before anything is read or allocated.

#include "networking/discovery/mdns/dns_name.h"
#include "networking/util/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace networking::discovery::mdns {

// The largest datagram we read: a jumbo Ethernet frame's worth. Longer ones are cut
// by the socket and dropped, so nothing bigger ever reaches the parser.
inline constexpr std::size_t kMaxDatagramSize = 9000;
// A real mDNS packet holds a few dozen records; a hostile one could claim 65535 per
// section. Past this many the packet is rejected, which bounds the parsed form.
inline constexpr std::size_t kMaxRecords = 256;
// TXT strings across the whole message, for the same reason (each costs a string).
inline constexpr std::size_t kMaxTxtStrings = 512;

namespace rr_type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t ANY = 255;
}  // namespace rr_type

inline constexpr std::uint16_t kClassIn = 1;
// Top bit of the class: "unicast response wanted" in a question, "cache flush" in a
// record. Either way the class proper is the low 15 bits.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    bool operator==(const Question&) const = default;
};

struct AData {
    std::array<std::uint8_t, 4> address{};
    bool operator==(const AData&) const = default;
};
struct AaaaData {
    std::array<std::uint8_t, 16> address{};
    bool operator==(const AaaaData&) const = default;
};
struct PtrData {
    Name target;
    bool operator==(const PtrData&) const = default;
};
struct TxtData {
    std::vector<std::string> strings;  // each at most 255 bytes
    bool operator==(const TxtData&) const = default;
};
struct SrvData {
    std::uint16_t priority = 0, weight = 0, port = 0;
    Name target;
    bool operator==(const SrvData&) const = default;
};
struct RawData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawData&) const = default;
};
using RData = std::variant<RawData, AData, AaaaData, PtrData, TxtData, SrvData>;

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;
    std::uint32_t ttl = 0;
    RData data;
    bool operator==(const Record&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & kFlagResponse) != 0; }
    bool operator==(const Message&) const = default;
};

Result<Message> parse_message(std::span<const std::uint8_t> packet);

// Encodes with name compression (owner names, questions, PTR targets; SRV targets
// stay uncompressed as RFC 2782 asks). Fails on a TXT string over 255 bytes, a
// record type whose data variant does not fit it, or sizes DNS cannot express.
Result<std::vector<std::uint8_t>> encode_message(const Message& message);

}  // namespace networking::discovery::mdns
