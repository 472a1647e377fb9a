#include "networking/transport/noise/framing.h"

#include <algorithm>
#include <cstring>

namespace networking::transport::noise {

Result<void> append_frame(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
    if (body.size() > kMaxFrameSize)
        return fail(ErrorKind::invalid_input, "noise: frame larger than 65535 bytes");
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
    out.insert(out.end(), body.begin(), body.end());
    return {};
}

std::size_t FrameReader::feed(std::span<const std::uint8_t> input) {
    std::size_t taken = 0;
    if (has_frame()) return 0;
    while (!have_length_ && taken < input.size()) {
        prefix_[prefix_len_++] = input[taken++];
        if (prefix_len_ == kLengthPrefixSize) {
            length_ = (std::size_t(prefix_[0]) << 8) | prefix_[1];
            have_length_ = true;
            body_.clear();
            body_.reserve(length_);
        }
    }
    if (have_length_) {
        const std::size_t want = std::min(length_ - body_.size(), input.size() - taken);
        body_.insert(body_.end(), input.begin() + taken, input.begin() + taken + want);
        taken += want;
    }
    return taken;
}

void FrameReader::release() {
    prefix_len_ = 0;
    have_length_ = false;
    length_ = 0;
    body_.clear();
}

std::size_t TransportEncoder::sealed_size(std::size_t plaintext_size) {
    const std::size_t frames = std::max<std::size_t>(
        1, (plaintext_size + kSentPlaintextPerFrame - 1) / kSentPlaintextPerFrame);
    return plaintext_size + frames * (kLengthPrefixSize + kTagSize);
}

Result<void> TransportEncoder::encode(std::span<const std::uint8_t> plaintext,
                                      std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + sealed_size(plaintext.size()));
    auto r = encode_into(plaintext, std::span(out).subspan(start));
    if (!r) out.resize(start);
    return r;
}

Result<void> TransportEncoder::encode_into(std::span<const std::uint8_t> plaintext,
                                           std::span<std::uint8_t> out) {
    if (out.size() < sealed_size(plaintext.size())) return fail("noise: output buffer too small");
    std::size_t offset = 0, at = 0;
    do {
        const std::size_t n = std::min(kSentPlaintextPerFrame, plaintext.size() - offset);
        const std::size_t frame_len = n + kTagSize;
        out[at] = static_cast<std::uint8_t>(frame_len >> 8);
        out[at + 1] = static_cast<std::uint8_t>(frame_len & 0xff);
        if (auto r = cipher_.encrypt({}, plaintext.subspan(offset, n),
                                     out.subspan(at + kLengthPrefixSize, frame_len));
            !r)
            return r;
        offset += n;
        at += kLengthPrefixSize + frame_len;
    } while (offset < plaintext.size());
    return {};
}

TransportDecoder::TransportDecoder(CipherState cipher) : cipher_(std::move(cipher)) {}

TransportDecoder::~TransportDecoder() {
    release_buffer();
}

void TransportDecoder::release_buffer() {
    if (mid_frame() || buf_.capacity() == 0) return;
    BufferPool<RawBuffer, PoolTag>::give(buf_);
    begin_ = end_ = 0;
}

std::span<std::uint8_t> TransportDecoder::read_space() {
    if (buf_.empty()) {
        // Its bytes are all written before they are read: no zeroing on resize.
        buf_ = BufferPool<RawBuffer, PoolTag>::take();
        buf_.resize(kBufferSize);
    }
    // Bytes wanted from begin_: the current frame and the next one's prefix (the
    // whole buffer while the length is not known yet).
    const std::size_t have = end_ - begin_;
    std::size_t need = buf_.size();
    if (have >= kLengthPrefixSize)
        need = 2 * kLengthPrefixSize + ((std::size_t(buf_[begin_]) << 8) | buf_[begin_ + 1]);
    // Normally only a prefix (or part of one) is left over from the previous frame.
    if (begin_ > 0 && (have <= kLengthPrefixSize || begin_ + need > buf_.size())) {
        std::memmove(buf_.data(), buf_.data() + begin_, have);
        end_ = have;
        begin_ = 0;
    }
    const std::size_t want = std::min(buf_.size(), begin_ + need);
    if (want <= end_) return {};  // a whole frame is here already: next() has it
    return std::span(buf_).subspan(end_, want - end_);
}

bool TransportDecoder::has_frame() const {
    const std::size_t have = end_ - begin_;
    if (have < kLengthPrefixSize) return false;
    return have >= kLengthPrefixSize + ((std::size_t(buf_[begin_]) << 8) | buf_[begin_ + 1]);
}

void TransportDecoder::commit(std::size_t n) {
    end_ = std::min(buf_.size(), end_ + n);
}

Result<std::optional<std::span<const std::uint8_t>>> TransportDecoder::next() {
    using Out = std::optional<std::span<const std::uint8_t>>;
    if (failed_) return fail(ErrorKind::protocol, "noise: stream already failed");
    const std::size_t have = end_ - begin_;
    if (have < kLengthPrefixSize) return Out();
    const std::size_t len = (std::size_t(buf_[begin_]) << 8) | buf_[begin_ + 1];
    if (have < kLengthPrefixSize + len) return Out();
    if (len < kTagSize) {
        failed_ = true;
        return fail(ErrorKind::protocol, "noise: transport frame shorter than its tag");
    }
    std::span<std::uint8_t> frame(buf_.data() + begin_ + kLengthPrefixSize, len);
    begin_ += kLengthPrefixSize + len;
    auto plain = frame.first(len - kTagSize);
    if (auto r = cipher_.decrypt({}, frame, plain); !r) {
        failed_ = true;
        return std::unexpected(r.error());
    }
    return Out(plain);
}

Result<std::optional<std::span<const std::uint8_t>>> TransportDecoder::decode(
    std::span<const std::uint8_t>& input) {
    if (auto r = next(); !r || *r) return r;
    if (input.empty()) return std::optional<std::span<const std::uint8_t>>();  // no buffer for it
    auto space = read_space();
    const std::size_t n = std::min(space.size(), input.size());
    std::copy_n(input.begin(), n, space.begin());
    commit(n);
    input = input.subspan(n);
    return next();
}

}  // namespace networking::transport::noise
