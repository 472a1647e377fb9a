#pragma once
// Encoding and decoding of gossipsub RPCs. Pure functions over spans; decoding takes
// untrusted bytes and is bounded by the counts in limits.h (an RPC over any of them is
// refused whole). Unknown fields are skipped, as other implementations add their own.

#include "networking/gossipsub/rpc.h"
#include "networking/util/result.h"

#include <span>
#include <string_view>

namespace networking::gossipsub {

Result<Rpc> decode_rpc(std::span<const std::uint8_t> bytes);
Bytes encode_rpc(const Rpc& rpc);

// The canonical encoding of one Message: fields in number order, each present field
// once. Signatures are made and checked over this form.
Bytes encode_message(const Message& message);
std::size_t encoded_message_size(const Message& message);
// `prefix` followed by the canonical encoding of the fields a signature covers (from,
// data, seqno, topic), built in one buffer without copying the message first.
Bytes encode_signable(std::string_view prefix, const Message& message);
// Size of an RPC that carries only `message`, as it goes on the wire (no frame prefix).
std::size_t encoded_publish_rpc_size(const Message& message);

// One frame on a stream: uvarint(length) || RPC.
Bytes encode_frame(const Rpc& rpc);

enum class FrameStatus { ok, incomplete, invalid, too_large };
struct FrameHeader {
    FrameStatus status;
    std::size_t length = 0;         // RPC bytes that follow
    std::size_t header_length = 0;  // bytes of the varint prefix
};
// Reads a frame's length prefix from the front of `in`; lengths over `max_length` are
// refused before anything is allocated for them.
FrameHeader decode_frame_header(std::span<const std::uint8_t> in, std::size_t max_length);

}  // namespace networking::gossipsub
