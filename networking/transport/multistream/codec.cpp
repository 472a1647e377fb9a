#include "networking/transport/multistream/codec.h"

#include "networking/multiaddr/varint.h"

#include <fmt/format.h>

namespace networking::transport::multistream {

using multiaddr::decode_varint;
using multiaddr::VarintStatus;

void append_message(std::vector<std::uint8_t>& out, std::string_view text) {
    multiaddr::append_varint(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
}

ParsedMessage parse_message(std::span<const std::uint8_t> in, std::size_t max_length) {
    ParsedMessage out;
    auto len = decode_varint(in, kMaxLengthPrefixBytes);
    if (len.status == VarintStatus::incomplete) return out;
    if (len.status == VarintStatus::invalid) {
        out.status = ParseStatus::error;
        out.error = "multistream: invalid or oversized length prefix";
        return out;
    }
    const std::uint64_t length = len.decoded.value;
    if (length == 0) {
        out.status = ParseStatus::error;
        out.error = "multistream: empty message";
        return out;
    }
    if (length > max_length) {
        out.status = ParseStatus::error;
        out.error = fmt::format("multistream: message of {} bytes exceeds the limit of {}", length,
                                max_length);
        return out;
    }
    const std::size_t total = len.decoded.length + static_cast<std::size_t>(length);
    if (in.size() < total) return out;
    if (in[total - 1] != '\n') {
        out.status = ParseStatus::error;
        out.error = "multistream: message does not end with a newline";
        return out;
    }
    out.status = ParseStatus::complete;
    out.text = std::string_view(reinterpret_cast<const char*>(in.data()) + len.decoded.length,
                                static_cast<std::size_t>(length) - 1);
    out.consumed = total;
    return out;
}

std::string encode_protocol_list(std::span<const std::string> protocols) {
    std::vector<std::uint8_t> body;
    for (const auto& p : protocols) append_message(body, p);
    body.push_back('\n');
    return std::string(body.begin(), body.end());
}

}  // namespace networking::transport::multistream
