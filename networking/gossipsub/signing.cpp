#include "networking/gossipsub/signing.h"

#include "networking/crypto/public_key.h"
#include "networking/gossipsub/rpc_codec.h"

namespace networking::gossipsub {

Bytes seqno_bytes(std::uint64_t seqno) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seqno);
        seqno >>= 8;
    }
    return out;
}

Bytes signable_bytes(const Message& m) {
    return encode_signable(kSigningContext, m);
}

Message sign_message(const crypto::Ed25519Keypair& key, const crypto::PeerId& author,
                     std::string topic, Bytes data, std::uint64_t seqno) {
    Message m;
    m.from = author.bytes();
    m.data = std::move(data);
    m.seqno = seqno_bytes(seqno);
    m.topic = std::move(topic);
    const auto sig = key.sign(signable_bytes(m));
    m.signature = Bytes(sig.begin(), sig.end());
    // An Ed25519 PeerId inlines its key, so `key` stays absent.
    return m;
}

std::string_view to_string(ValidationError e) {
    switch (e) {
        case ValidationError::InvalidSignature:
            return "InvalidSignature";
        case ValidationError::EmptySequenceNumber:
            return "EmptySequenceNumber";
        case ValidationError::InvalidSequenceNumber:
            return "InvalidSequenceNumber";
    }
    return "Invalid";
}

std::expected<ValidatedSource, ValidationError> validate_strict(const Message& m) {
    using E = ValidationError;
    if (!m.from || !m.signature) return std::unexpected(E::InvalidSignature);
    auto author = crypto::PeerId::from_bytes(*m.from);
    if (!author) return std::unexpected(E::InvalidSignature);
    crypto::Ed25519PublicKey key;
    if (m.key) {
        // Only Ed25519 keys are accepted: every cluster member has one.
        auto decoded = crypto::decode_public_key(*m.key);
        if (!decoded || crypto::PeerId::from_public_key(*decoded) != *author)
            return std::unexpected(E::InvalidSignature);
        key = *decoded;
    } else {
        auto inlined = author->ed25519_key();
        if (!inlined) return std::unexpected(E::InvalidSignature);
        key = *inlined;
    }
    if (!crypto::ed25519_verify(key, signable_bytes(m), *m.signature))
        return std::unexpected(E::InvalidSignature);
    if (!m.seqno || m.seqno->empty()) return std::unexpected(E::EmptySequenceNumber);
    if (m.seqno->size() != 8) return std::unexpected(E::InvalidSequenceNumber);
    std::uint64_t seqno = 0;
    for (auto b : *m.seqno) seqno = (seqno << 8) | b;
    return ValidatedSource{std::move(*author), seqno};
}

std::optional<ValidatedSource> claimed_source(const Message& m) {
    if (!m.from || !m.seqno || m.seqno->size() != 8) return std::nullopt;
    auto author = crypto::PeerId::from_bytes(*m.from);
    if (!author) return std::nullopt;
    std::uint64_t seqno = 0;
    for (auto b : *m.seqno) seqno = (seqno << 8) | b;
    return ValidatedSource{std::move(*author), seqno};
}

MessageId message_id(const std::optional<crypto::PeerId>& author,
                     std::optional<std::uint64_t> seqno) {
    // A message without a source is named after the identity multihash 00 01 00 ("15R").
    static const std::string kNoSource = "15R";
    MessageId id = author ? author->to_base58() : kNoSource;
    id += std::to_string(seqno.value_or(0));
    return id;
}

MessageId MessageIdNamer::operator()(const crypto::PeerId& author, std::uint64_t seqno) {
    if (last_author_ != author) {
        last_base58_ = author.to_base58();
        last_author_ = author;
    }
    return last_base58_ + std::to_string(seqno);
}

}  // namespace networking::gossipsub
