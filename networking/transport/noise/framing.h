#pragma once
// Noise framing: every message, in the handshake and after it, travels as a
// 2-byte big-endian length followed by that many bytes. The transport codec turns
// plaintext into encrypted frames and a byte stream back into plaintext.

#include "networking/transport/buffer_pool.h"
#include "networking/transport/noise/cipher_state.h"
#include "networking/util/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace networking::transport::noise {

// The Noise message limit, tag included; the 2-byte length cannot say more anyway.
inline constexpr std::size_t kMaxFrameSize = 65535;
// Largest plaintext per transport frame.
inline constexpr std::size_t kMaxPlaintextPerFrame = kMaxFrameSize - kTagSize;
inline constexpr std::size_t kLengthPrefixSize = 2;
// Plaintext per frame we send: one byte short of the maximum, so that a frame with
// its prefix and tag is exactly 64 KiB. Writes of whole frames are then whole 64 KiB
// units for the layers below (pnet encrypts and writes in 64 KiB pieces): no
// one-byte tail write per frame.
inline constexpr std::size_t kSentPlaintextPerFrame = 64 * 1024 - kLengthPrefixSize - kTagSize;

// Appends `body` with its length prefix to `out`. Fails for a body over kMaxFrameSize.
Result<void> append_frame(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out);

// Collects one frame at a time from arbitrary byte chunks. Holds at most one frame
// (kMaxFrameSize bytes), whatever the peer announces.
class FrameReader {
  public:
    // Consumes bytes from `input` up to the end of the current frame; returns how
    // many were taken. Takes nothing while a complete frame waits to be released.
    std::size_t feed(std::span<const std::uint8_t> input);
    bool has_frame() const { return have_length_ && body_.size() == length_; }
    // The complete frame's body (mutable so that it can be decrypted in place).
    std::span<std::uint8_t> frame() { return body_; }
    // Forget the current frame and start on the next.
    void release();
    // True when part of a frame has been read (EOF now would cut a frame short).
    bool mid_frame() const { return (prefix_len_ > 0 || have_length_) && !has_frame(); }

  private:
    std::uint8_t prefix_[kLengthPrefixSize]{};
    std::size_t prefix_len_ = 0;
    bool have_length_ = false;
    std::size_t length_ = 0;
    std::vector<std::uint8_t> body_;
};

// Transport-phase sender: splits plaintext into frames of at most
// kSentPlaintextPerFrame bytes and encrypts each.
class TransportEncoder {
  public:
    explicit TransportEncoder(CipherState cipher) : cipher_(std::move(cipher)) {}
    // Appends the frames for `plaintext` to `out` (an empty plaintext gives one
    // empty frame).
    Result<void> encode(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
    // The same frames written to the front of `out`, which must hold sealed_size().
    Result<void> encode_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    static std::size_t sealed_size(std::size_t plaintext_size);

  private:
    CipherState cipher_;
};

// Transport-phase receiver. Raw bytes go straight into its one buffer (one maximal
// frame and its prefix, and the next frame's prefix), and frames are decrypted in
// place there, so a connection holds no other receive buffer in this layer. Reads
// are offered space up to the end of the current frame and the next prefix only, so
// a frame never straddles the buffer's end and nothing but a prefix is ever moved.
// The buffer is taken when bytes are about to arrive and can be given back whenever
// it holds none (release_buffer): an idle connection then keeps no receive buffer.
class TransportDecoder {
  public:
    // One maximal frame with its prefix, and the next frame's prefix.
    static constexpr std::size_t kBufferSize = 2 * kLengthPrefixSize + kMaxFrameSize;

    explicit TransportDecoder(CipherState cipher);
    ~TransportDecoder();
    TransportDecoder(TransportDecoder&&) noexcept = default;
    TransportDecoder& operator=(TransportDecoder&&) noexcept = default;

    // Where to put received bytes next (taking a buffer if none is held); never empty
    // while next() says "need more".
    std::span<std::uint8_t> read_space();
    // `n` bytes were written to the front of read_space().
    void commit(std::size_t n);
    // The next frame's plaintext (valid until the next call of next(), read_space()
    // or decode()), nothing when more bytes are needed, or an error when a frame
    // fails to decrypt (the stream is then unusable).
    Result<std::optional<std::span<const std::uint8_t>>> next();

    // Convenience for callers holding bytes elsewhere: consumes from the front of
    // `input` and returns the next plaintext as next() does. Call again until it
    // yields nothing with `input` empty: one input may carry several frames.
    Result<std::optional<std::span<const std::uint8_t>>> decode(
        std::span<const std::uint8_t>& input);

    // True when part of a frame has been received (EOF now would cut it short).
    bool mid_frame() const { return end_ > begin_; }
    // True when a whole frame is buffered: next() needs no more bytes.
    bool has_frame() const;
    // Gives the buffer back to the thread's pool if it holds no received bytes; what
    // next() returned earlier is invalid afterwards. The next read_space() takes one.
    void release_buffer();
    // Heap the buffer holds now (0 once released).
    std::size_t buffer_capacity() const { return buf_.capacity(); }

  private:
    struct PoolTag;

    CipherState cipher_;
    RawBuffer buf_;
    std::size_t begin_ = 0, end_ = 0;  // unconsumed received bytes
    bool failed_ = false;
};

}  // namespace networking::transport::noise
