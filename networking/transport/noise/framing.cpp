#include "networking/transport/noise/framing.h"

#include <algorithm>

namespace networking::transport::noise {

Result<void> append_frame(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
    if (body.size() > kMaxFrameSize) return fail("noise: frame larger than 65535 bytes");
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

Result<void> TransportEncoder::encode(std::span<const std::uint8_t> plaintext,
                                      std::vector<std::uint8_t>& out) {
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(kMaxPlaintextPerFrame, plaintext.size() - offset);
        const std::size_t frame_len = n + kTagSize;
        const std::size_t start = out.size();
        out.resize(start + kLengthPrefixSize + frame_len);
        out[start] = static_cast<std::uint8_t>(frame_len >> 8);
        out[start + 1] = static_cast<std::uint8_t>(frame_len & 0xff);
        std::span<std::uint8_t> dest(out.data() + start + kLengthPrefixSize, frame_len);
        if (auto r = cipher_.encrypt({}, plaintext.subspan(offset, n), dest); !r) {
            out.resize(start);
            return r;
        }
        offset += n;
    } while (offset < plaintext.size());
    return {};
}

Result<std::optional<std::span<const std::uint8_t>>> TransportDecoder::decode(
    std::span<const std::uint8_t>& input) {
    if (failed_) return fail("noise: stream already failed");
    if (reader_.has_frame()) reader_.release();  // the previous plaintext was handed out
    input = input.subspan(reader_.feed(input));
    if (!reader_.has_frame()) return std::optional<std::span<const std::uint8_t>>();
    auto frame = reader_.frame();
    if (frame.size() < kTagSize) {
        failed_ = true;
        return fail("noise: transport frame shorter than its tag");
    }
    auto plain = frame.first(frame.size() - kTagSize);
    if (auto r = cipher_.decrypt({}, frame, plain); !r) {
        failed_ = true;
        return std::unexpected(r.error());
    }
    return std::optional<std::span<const std::uint8_t>>(plain);
}

}  // namespace networking::transport::noise
