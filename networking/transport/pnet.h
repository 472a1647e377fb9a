#pragma once
// The libp2p private-network layer (PSK v1): each side sends a random 24-byte nonce,
// then every byte in each direction is XSalsa20-encrypted under the cluster key and
// the sender's nonce. A wrong key is not detected here: the layer above sees garbage.

#include "networking/crypto/cluster_key.h"
#include "networking/transport/byte_stream.h"
#include "networking/util/secret.h"

#include <array>
#include <vector>

namespace networking::transport {

inline constexpr std::size_t kPnetNonceSize = 24;

// XSalsa20 keystream applied at an arbitrary byte offset: whole blocks go straight
// through libsodium; a partial block keeps its keystream for the next call.
class XSalsa20Stream {
  public:
    XSalsa20Stream(const crypto::ClusterKey& key,
                   std::span<const std::uint8_t, kPnetNonceSize> nonce);
    // out may alias in.
    void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

  private:
    static constexpr std::size_t kBlock = 64;
    SecretBytes<32> key_;
    std::array<std::uint8_t, kPnetNonceSize> nonce_;
    std::uint64_t block_ = 0;
    SecretBytes<kBlock> keystream_;
    std::size_t keystream_used_ = kBlock;
};

// One read_some and one write_all may be in flight at a time (a reader and a writer
// may run concurrently): each direction has its own keystream position and buffer.
class PnetStream final : public ByteStream {
  public:
    PnetStream(ByteStreamPtr inner, const crypto::ClusterKey& key,
               std::span<const std::uint8_t, kPnetNonceSize> local_nonce,
               std::span<const std::uint8_t, kPnetNonceSize> remote_nonce);

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    // Encrypts `data` where it lies and writes it in one piece.
    asio::awaitable<Result<void>> write_all_consuming(std::span<std::uint8_t> data) override;
    asio::awaitable<Result<void>> shutdown_write() override { return inner_->shutdown_write(); }
    void close() override { inner_->close(); }
    asio::any_io_executor executor() const override { return inner_->executor(); }
    asio::awaitable<Result<void>> wait_readable() override { return inner_->wait_readable(); }

  private:
    // Writes that must leave the caller's bytes alone (the handshakes' small ones; bulk
    // data comes sealed by Noise and is encrypted in place) go through a buffer of at
    // most this size, held only for the write: large enough to keep syscalls few, and
    // nothing at all while the connection is idle.
    static constexpr std::size_t kWriteChunk = 64 * 1024;

    ByteStreamPtr inner_;
    XSalsa20Stream encrypt_;
    XSalsa20Stream decrypt_;
};

// Runs the nonce exchange on `inner` (our nonce goes out at once, before we read
// anything) and returns the encrypted stream. The key is taken by value and wiped when
// the exchange ends: the upgrade owns what it uses across its suspensions.
asio::awaitable<Result<ByteStreamPtr>> pnet_upgrade(ByteStreamPtr inner, crypto::ClusterKey key);
// Same, with the process-wide cluster key, read from the environment here at the first
// connection of the process (not when a transport is built).
asio::awaitable<Result<ByteStreamPtr>> pnet_upgrade(ByteStreamPtr inner);

}  // namespace networking::transport
