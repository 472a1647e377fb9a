#include "networking/transport/noise/noise_stream.h"

#include "networking/transport/buffer_pool.h"
#include "networking/transport/noise/framing.h"
#include "networking/transport/noise/handshake.h"
#include "networking/util/log.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace networking::transport::noise {
namespace {

namespace asio = boost::asio;

// Handshake reads: a whole maximal frame plus its prefix fits (and what follows it
// fits the transport decoder's buffer).
constexpr std::size_t kReadBufferSize = kMaxFrameSize + kLengthPrefixSize;
// Plaintext encrypted per inner write: a few frames amortise the write call while
// keeping the per-connection send buffer small.
constexpr std::size_t kWriteBatch = 4 * kSentPlaintextPerFrame;

class NoiseStream final : public ByteStream, public ByteSource {
  public:
    NoiseStream(ByteStreamPtr inner, HandshakeOutcome outcome,
                std::span<const std::uint8_t> leftover)
        : inner_(std::move(inner)),
          encoder_(std::move(outcome.send)),
          decoder_(std::move(outcome.receive)) {
        // Fits: the handshake read at most one buffer of this size.
        if (!leftover.empty()) {
            auto space = decoder_.read_space();
            const std::size_t n = std::min(space.size(), leftover.size());
            std::copy_n(leftover.begin(), n, space.begin());
            decoder_.commit(n);
        }
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) co_return 0;
        if (plain_.empty()) {
            auto view = co_await read_view();
            if (!view) co_return std::unexpected(view.error());
            if (view->empty()) co_return 0;
            plain_ = *view;
        }
        const std::size_t n = std::min(buffer.size(), plain_.size());
        std::memcpy(buffer.data(), plain_.data(), n);
        plain_ = plain_.subspan(n);
        co_return n;
    }

    // The decrypted frame in place, in the decoder's buffer.
    asio::awaitable<Result<std::span<const std::uint8_t>>> read_view() override {
        for (;;) {
            if (!plain_.empty()) {
                auto out = plain_;
                plain_ = {};  // the caller has it now; the next read moves on
                co_return out;
            }
            auto plain = decoder_.next();
            if (!plain) co_return std::unexpected(plain.error());
            if (*plain) {
                plain_ = **plain;  // may be empty: an empty frame
                continue;
            }
            if (eof_) {
                if (decoder_.mid_frame())
                    co_return fail(ErrorKind::closed, "noise: connection closed mid-frame");
                co_return std::span<const std::uint8_t>();
            }
            if (!decoder_.mid_frame()) {
                // Between frames (what the caller was lent is given up by this call):
                // wait for the peer without the receive buffer, so that an idle
                // connection holds none.
                decoder_.release_buffer();
                auto ready = co_await inner_->wait_readable();
                if (!ready) co_return std::unexpected(ready.error());
            }
            auto got = co_await inner_->read_some(decoder_.read_space());
            if (!got) co_return std::unexpected(got.error());
            if (*got == 0) eof_ = true;
            decoder_.commit(*got);
        }
    }

    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        RawBuffer sealed = BufferPool<RawBuffer>::take();
        Result<void> result;
        while (!data.empty() && result) {
            const auto chunk = data.first(std::min(data.size(), kWriteBatch));
            sealed.resize(TransportEncoder::sealed_size(chunk.size()));  // no zeroing: sealed over
            result = encoder_.encode_into(chunk, sealed);
            // The sealed frames are ours to spoil: the layer below may encrypt them in place.
            if (result) result = co_await inner_->write_all_consuming(sealed);
            data = data.subspan(chunk.size());
        }
        // Back to the thread's pool: an idle connection keeps no send buffer.
        BufferPool<RawBuffer>::give(sealed);
        co_return result;
    }

    asio::awaitable<Result<void>> shutdown_write() override {
        co_return co_await inner_->shutdown_write();
    }

    void close() override { inner_->close(); }
    asio::any_io_executor executor() const override { return inner_->executor(); }

    asio::awaitable<Result<void>> wait_readable() override {
        if (!plain_.empty() || eof_ || decoder_.has_frame()) co_return Result<void>{};
        co_return co_await inner_->wait_readable();
    }
    ByteSource* as_source() override { return this; }

  private:
    ByteStreamPtr inner_;
    TransportEncoder encoder_;
    TransportDecoder decoder_;
    bool eof_ = false;
    // Decrypted bytes the caller has not taken yet: a view into the decoder's buffer,
    // valid until the decoder is called again.
    std::span<const std::uint8_t> plain_;
};

// Reads the next handshake frame; bytes read past it stay in `buf`.
asio::awaitable<Result<void>> read_frame(ByteStream& inner, FrameReader& reader,
                                         std::vector<std::uint8_t>& buf, std::size_t& pos,
                                         std::size_t& end) {
    while (!reader.has_frame()) {
        if (pos == end) {
            auto got = co_await inner.read_some(std::span(buf.data(), buf.size()));
            if (!got) co_return std::unexpected(got.error());
            if (*got == 0)
                co_return fail(ErrorKind::closed, "noise: connection closed during the handshake");
            pos = 0;
            end = *got;
        }
        pos += reader.feed(std::span(buf.data() + pos, end - pos));
    }
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<NoiseOutput>> noise_upgrade(ByteStreamPtr inner,
                                                   const crypto::Ed25519Keypair& identity,
                                                   bool initiator, std::string connection_id) {
    // In an optional so that a dialer caught in a simultaneous open can start over as
    // the responder.
    std::optional<Handshake> hs(std::in_place, initiator ? Role::initiator : Role::responder,
                                identity);
    bool settled = !initiator;  // a simultaneous open is resolved at most once
    FrameReader reader;
    std::vector<std::uint8_t> buf(kReadBufferSize);
    std::size_t pos = 0, end = 0;
    while (!hs->complete()) {
        Result<void> step;
        if (hs->wants_write()) {
            auto msg = hs->write_message();
            std::vector<std::uint8_t> frame;
            if (!msg)
                step = std::unexpected(msg.error());
            else if (auto r = append_frame(*msg, frame); !r)
                step = r;
            else
                step = co_await inner->write_all(frame);
        } else {
            step = co_await read_frame(*inner, reader, buf, pos, end);
            const auto frame = reader.frame();
            if (step && !settled && hs->awaits_second_message() &&
                frame.size() == sizeof(X25519PublicKey)) {
                settled = true;
                const auto& ours = hs->ephemeral_public();
                const int order = std::memcmp(ours.data(), frame.data(), ours.size());
                if (order == 0) {
                    step = fail(ErrorKind::protocol,
                                "noise: the other end sent our own ephemeral key "
                                "(a connection to ourselves)");
                } else if (order > 0) {
                    log::debug(kLogTarget, "[{}] simultaneous open: answering as responder",
                               connection_id);
                    initiator = false;
                    hs.emplace(Role::responder, identity);
                    step = hs->read_message(frame);
                } else {
                    log::debug(kLogTarget, "[{}] simultaneous open: staying initiator",
                               connection_id);
                }
            } else if (step) {
                settled = true;
                step = hs->read_message(frame);
            }
            reader.release();
        }
        if (!step) {
            log::debug(kLogTarget, "[{}] handshake failed ({}): {}", connection_id,
                       initiator ? "initiator" : "responder", step.error().message);
            inner->close();
            co_return std::unexpected(step.error());
        }
    }
    auto outcome = hs->finish();
    if (!outcome) {
        inner->close();
        co_return std::unexpected(outcome.error());
    }
    log::debug(kLogTarget, "[{}] handshake complete ({}), remote {}", connection_id,
               initiator ? "initiator" : "responder", outcome->remote.to_base58());
    crypto::PeerId remote = outcome->remote;
    ByteStreamPtr stream = std::make_unique<NoiseStream>(std::move(inner), std::move(*outcome),
                                                         std::span(buf).subspan(pos, end - pos));
    co_return NoiseOutput{std::move(remote), std::move(stream), initiator};
}

}  // namespace networking::transport::noise
