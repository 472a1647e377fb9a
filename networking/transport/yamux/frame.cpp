#include "networking/transport/yamux/frame.h"

#include <algorithm>

namespace networking::transport::yamux {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const Header& header) {
    std::array<std::uint8_t, kHeaderSize> out{};
    out[0] = kVersion;
    out[1] = static_cast<std::uint8_t>(header.type);
    put_u16(&out[2], header.flags);
    put_u32(&out[4], header.stream_id);
    put_u32(&out[8], header.length);
    return out;
}

Result<Header> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
    if (bytes[0] != kVersion)
        return fail(ErrorKind::unsupported,
                    "yamux: unsupported version " + std::to_string(bytes[0]));
    if (bytes[1] > static_cast<std::uint8_t>(FrameType::go_away))
        return fail(ErrorKind::protocol, "yamux: unknown frame type " + std::to_string(bytes[1]));
    Header h;
    h.type = static_cast<FrameType>(bytes[1]);
    h.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    h.stream_id = get_u32(&bytes[4]);
    h.length = get_u32(&bytes[8]);
    return h;
}

Result<std::optional<FrameStep>> FrameDecoder::next(std::span<const std::uint8_t>& input) {
    using Out = std::optional<FrameStep>;
    if (failed_) return fail(ErrorKind::protocol, "yamux: frame stream already failed");
    if (header_) {
        // The body of a Data frame, as far as this input carries it.
        if (input.empty()) return Out();
        const std::size_t n = std::min(body_left_, input.size());
        FrameStep step{*header_, input.first(n), false, n == body_left_};
        input = input.subspan(n);
        body_left_ -= n;
        if (body_left_ == 0) header_.reset();
        return Out(step);
    }
    const std::size_t n = std::min(kHeaderSize - header_len_, input.size());
    std::copy_n(input.begin(), n, header_buf_.begin() + header_len_);
    header_len_ += n;
    input = input.subspan(n);
    if (header_len_ < kHeaderSize) return Out();
    header_len_ = 0;
    auto h = decode_header(header_buf_);
    if (!h) {
        failed_ = true;
        return std::unexpected(h.error());
    }
    if (h->type == FrameType::data && h->length > max_body_) {
        failed_ = true;
        return fail(ErrorKind::protocol, "yamux: data frame of " + std::to_string(h->length) +
                                             " bytes exceeds the limit");
    }
    const bool has_body = h->type == FrameType::data && h->length > 0;
    if (has_body) {
        header_ = *h;
        body_left_ = h->length;
    }
    return Out(FrameStep{*h, {}, true, !has_body});
}

}  // namespace networking::transport::yamux
