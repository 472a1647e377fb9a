#pragma once
// DNS names: held in their uncompressed wire form (length-prefixed labels, root byte
// last) so that comparing, hashing and re-encoding need no parsing. Reading follows
// compression pointers without recursion; writing compresses against names already
// in the packet.

#include "networking/util/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace networking::discovery::mdns {

// RFC 1035 limits: a name is at most 255 bytes in wire form, a label at most 63.
// Anything longer is malformed and rejected before it is copied anywhere.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;
// Compression pointers must point strictly backwards, which already ends every
// chain; this cap only spells out the worst case (one jump per label).
inline constexpr std::size_t kMaxCompressionJumps = 128;
// The 12-byte header holds no names, so no pointer may land inside it.
inline constexpr std::size_t kHeaderSize = 12;

class Name {
  public:
    // The root name (a single zero byte).
    Name() : wire_(1, '\0') {}

    // "_p2p._udp.local" (a trailing dot is allowed). No escapes: labels are taken
    // as written, each non-empty and at most 63 bytes.
    static Result<Name> from_text(std::string_view dotted);
    // Checks an already uncompressed wire form.
    static Result<Name> from_wire(std::string_view wire);

    const std::string& wire() const { return wire_; }
    std::vector<std::string_view> labels() const;
    // Dotted form without a trailing dot; "." for the root.
    std::string to_text() const;

    // `label` followed by this name.
    Result<Name> prepend(std::string_view label) const;

    // DNS compares names case-insensitively (ASCII only). Length bytes never exceed
    // 63, below 'A', so folding the whole wire form is safe.
    bool equals(const Name& other) const;
    bool ends_with(const Name& suffix) const;
    bool operator==(const Name& other) const { return equals(other); }

  private:
    explicit Name(std::string wire) : wire_(std::move(wire)) {}
    std::string wire_;
};

// Reads a possibly compressed name starting at `offset` in `packet`; on success
// `offset` moves past the name's bytes at that place (not past pointer targets).
Result<Name> read_name(std::span<const std::uint8_t> packet, std::size_t& offset);

// Writes names into a packet, replacing any suffix already written by a pointer.
class NameWriter {
  public:
    void write(std::vector<std::uint8_t>& out, const Name& name, bool compress = true);

  private:
    // Wire form of a suffix already in the packet, and where it starts.
    std::vector<std::pair<std::string, std::size_t>> written_;
};

}  // namespace networking::discovery::mdns
