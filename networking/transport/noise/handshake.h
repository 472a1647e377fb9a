#pragma once
// The libp2p Noise XX handshake as a state machine without I/O: messages in,
// messages out. Three messages: -> e; <- e, ee, s, es + payload; -> s, se + payload.
// On completion it yields the remote PeerId (signature checked, Ed25519 only) and
// the two transport ciphers.

#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/transport/noise/cipher_state.h"
#include "networking/transport/noise/payload.h"
#include "networking/transport/noise/symmetric_state.h"
#include "networking/util/result.h"
#include "networking/util/secret.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace networking::transport::noise {

enum class Role { initiator, responder };

struct HandshakeOutcome {
    crypto::PeerId remote;
    CipherState send;
    CipherState receive;
};

class Handshake {
  public:
    // A fresh static X25519 key per handshake: it is bound to the identity by the
    // payload signature, so nothing is gained by keeping it.
    Handshake(Role role, const crypto::Ed25519Keypair& identity);
    // Sends whatever payload `make` builds for our static key instead of the signed
    // identity: lets tests play a peer with a bad signature or a foreign key type.
    using PayloadMaker = std::function<HandshakePayload(const X25519PublicKey& static_key)>;
    Handshake(Role role, const PayloadMaker& make);

    // True when the next step is ours to send.
    bool wants_write() const;
    bool complete() const { return step_ == Step::done; }
    bool failed() const { return step_ == Step::failed; }
    // An initiator that has sent its first message and waits for the answer.
    bool awaits_second_message() const { return role_ == Role::initiator && step_ == Step::msg2; }
    // Our ephemeral key, once the first message we took part in has set it.
    const X25519PublicKey& ephemeral_public() const { return ephemeral_public_; }

    // The next message body (without the 2-byte length prefix).
    Result<std::vector<std::uint8_t>> write_message();
    // One received message body. Any error leaves the handshake failed.
    Result<void> read_message(std::span<const std::uint8_t> message);

    // After complete(): the verified peer and the ciphers. Callable once.
    Result<HandshakeOutcome> finish();

    const HandshakeHash& handshake_hash() const { return state_.handshake_hash(); }

  private:
    enum class Step { msg1, msg2, msg3, done, failed };

    Result<std::vector<std::uint8_t>> write_msg1();
    Result<std::vector<std::uint8_t>> write_msg2();
    Result<std::vector<std::uint8_t>> write_msg3();
    Result<void> read_msg1(std::span<const std::uint8_t> m);
    Result<void> read_msg2(std::span<const std::uint8_t> m);
    Result<void> read_msg3(std::span<const std::uint8_t> m);
    // DH(our secret, their public) mixed into the key; fails on a low-order point.
    Result<void> mix_dh(const SecretBytes<32>& secret, const X25519PublicKey& remote);
    Result<void> read_remote_identity(std::span<const std::uint8_t> encrypted_payload);

    Role role_;
    Step step_ = Step::msg1;
    SymmetricState state_;
    SecretBytes<32> static_secret_;
    X25519PublicKey static_public_{};
    SecretBytes<32> ephemeral_secret_;
    X25519PublicKey ephemeral_public_{};
    X25519PublicKey remote_ephemeral_{};
    X25519PublicKey remote_static_{};
    std::vector<std::uint8_t> payload_;  // our encoded payload (public data)
    std::optional<crypto::PeerId> remote_id_;
};

}  // namespace networking::transport::noise
