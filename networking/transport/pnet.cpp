#include "networking/transport/pnet.h"

#include "networking/crypto/sodium_init.h"
#include "networking/transport/stream_util.h"

#include <sodium.h>

#include <algorithm>

namespace networking::transport {

XSalsa20Stream::XSalsa20Stream(const crypto::ClusterKey& key,
                               std::span<const std::uint8_t, kPnetNonceSize> nonce)
    : key_(std::span<const std::uint8_t, 32>(key)) {
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

void XSalsa20Stream::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    // Finish the block a previous call started.
    while (size > 0 && keystream_used_ < kBlock) {
        *out++ = *in++ ^ keystream_.data()[keystream_used_++];
        --size;
    }
    const std::size_t whole = size / kBlock * kBlock;
    if (whole > 0) {
        crypto_stream_xsalsa20_xor_ic(out, in, whole, nonce_.data(), block_, key_.data());
        block_ += whole / kBlock;
        in += whole;
        out += whole;
        size -= whole;
    }
    if (size > 0) {
        std::uint8_t zeros[kBlock] = {};
        crypto_stream_xsalsa20_xor_ic(keystream_.data(), zeros, kBlock, nonce_.data(), block_,
                                      key_.data());
        ++block_;
        for (std::size_t i = 0; i < size; ++i) out[i] = in[i] ^ keystream_.data()[i];
        keystream_used_ = size;
    }
}

PnetStream::PnetStream(ByteStreamPtr inner, const crypto::ClusterKey& key,
                       std::span<const std::uint8_t, kPnetNonceSize> local_nonce,
                       std::span<const std::uint8_t, kPnetNonceSize> remote_nonce)
    : inner_(std::move(inner)), encrypt_(key, local_nonce), decrypt_(key, remote_nonce) {}

asio::awaitable<Result<std::size_t>> PnetStream::read_some(std::span<std::uint8_t> buffer) {
    auto n = co_await inner_->read_some(buffer);
    if (n && *n > 0) decrypt_.apply(buffer.data(), buffer.data(), *n);
    co_return n;
}

asio::awaitable<Result<void>> PnetStream::write_all(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> buffer(std::min(kWriteChunk, data.size()));
    while (!data.empty()) {
        const std::size_t n = std::min(buffer.size(), data.size());
        encrypt_.apply(data.data(), buffer.data(), n);
        auto ok = co_await inner_->write_all(std::span(buffer.data(), n));
        if (!ok) co_return ok;
        data = data.subspan(n);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> PnetStream::write_all_consuming(std::span<std::uint8_t> data) {
    encrypt_.apply(data.data(), data.data(), data.size());
    co_return co_await inner_->write_all(data);
}

namespace {

// Wipes the frame's copy of the key however the exchange ends.
struct KeyWipe {
    crypto::ClusterKey& key;
    ~KeyWipe() { wipe(key.data(), key.size()); }
};

}  // namespace

asio::awaitable<Result<ByteStreamPtr>> pnet_upgrade(ByteStreamPtr inner, crypto::ClusterKey key) {
    KeyWipe wipe_key{key};
    crypto::ensure_sodium();
    std::array<std::uint8_t, kPnetNonceSize> local{}, remote{};
    randombytes_buf(local.data(), local.size());
    // Ours first: a peer that waits for our nonce before sending more must not stall us.
    if (auto ok = co_await inner->write_all(local); !ok)
        co_return fail(ok.error(), "pnet: sending nonce");
    if (auto ok = co_await read_exact(*inner, remote); !ok)
        co_return fail(ok.error(), "pnet: reading nonce");
    co_return std::make_unique<PnetStream>(std::move(inner), key, local, remote);
}

asio::awaitable<Result<ByteStreamPtr>> pnet_upgrade(ByteStreamPtr inner) {
    co_return co_await pnet_upgrade(std::move(inner), crypto::PNET_PRESHARED_KEY());
}

}  // namespace networking::transport
