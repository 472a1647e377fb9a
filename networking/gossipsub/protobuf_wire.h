#pragma once
// The few protobuf wire primitives the gossip codec needs: a bounded reader over a span
// and appenders for the writer. Varints here are protobuf's (up to ten bytes, lenient
// about redundant continuation bytes), not the minimal multiformats kind.

#include "networking/util/result.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace networking::gossipsub::protobuf {

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

struct Field {
    std::uint32_t number = 0;
    WireType type = WireType::varint;
    std::uint64_t varint = 0;             // for varint fields
    std::span<const std::uint8_t> bytes;  // for length-delimited fields
};

// Walks the fields of one message. Every length is checked against what is left, so a
// field can never reach past the message that contains it.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }
    // The next field; groups (wire types 3 and 4) and malformed input are errors.
    Result<Field> next();

  private:
    Result<std::uint64_t> read_varint();
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::size_t varint_size(std::uint64_t value);
void append_tag(std::vector<std::uint8_t>& out, std::uint32_t field, WireType type);
void append_bytes_field(std::vector<std::uint8_t>& out, std::uint32_t field,
                        std::span<const std::uint8_t> bytes);
void append_string_field(std::vector<std::uint8_t>& out, std::uint32_t field,
                         std::string_view text);
void append_varint_field(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t value);
// Size of a length-delimited field holding `payload` bytes, tag included (field < 16).
inline std::size_t delimited_size(std::size_t payload) {
    return 1 + varint_size(payload) + payload;
}

}  // namespace networking::gossipsub::protobuf
