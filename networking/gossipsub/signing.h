#pragma once
// Message authenticity: our messages are signed with the node key over the canonical
// encoding of {from, data, seqno, topic} behind the "libp2p-pubsub:" context; received
// ones are checked strictly (source, sequence number and a valid signature required).
// Also the message id: base58 of the author's PeerId followed by the decimal sequence
// number, the form the reference implementation uses by default.

#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/gossipsub/rpc.h"

#include <expected>
#include <optional>
#include <string_view>

namespace networking::gossipsub {

inline constexpr std::string_view kSigningContext = "libp2p-pubsub:";

// Builds and signs a message. `data` is always present, even when empty.
Message sign_message(const crypto::Ed25519Keypair& key, const crypto::PeerId& author,
                     std::string topic, Bytes data, std::uint64_t seqno);

// The bytes a signature covers: context || Message{from, data, seqno, topic}.
Bytes signable_bytes(const Message& message);

enum class ValidationError {
    InvalidSignature,       // source missing or unparsable, key mismatch, bad signature
    EmptySequenceNumber,    // no sequence number (or an empty one)
    InvalidSequenceNumber,  // a sequence number that is not 8 bytes
};
std::string_view to_string(ValidationError e);

struct ValidatedSource {
    crypto::PeerId author;
    std::uint64_t seqno;
};

std::expected<ValidatedSource, ValidationError> validate_strict(const Message& message);
// The author and sequence number a message claims, unverified (nothing when either is
// missing or malformed): enough to name it, never enough to trust it.
std::optional<ValidatedSource> claimed_source(const Message& message);

MessageId message_id(const std::optional<crypto::PeerId>& author,
                     std::optional<std::uint64_t> seqno);

// message_id() for a run of messages: turning a PeerId into base58 is the costly part
// (quadratic in its length), and a burst of messages mostly shares its author, so the
// last author's text is kept. One entry, so a remote cannot grow it.
class MessageIdNamer {
  public:
    MessageId operator()(const crypto::PeerId& author, std::uint64_t seqno);

  private:
    std::optional<crypto::PeerId> last_author_;
    std::string last_base58_;
};

Bytes seqno_bytes(std::uint64_t seqno);

}  // namespace networking::gossipsub
