// Signing, strict validation and message ids.
#include "networking/gossipsub/signing.h"
#include "networking/crypto/public_key.h"
#include "networking/gossipsub/errors.h"
#include "networking/gossipsub/rpc_codec.h"

#include <gtest/gtest.h>

using namespace networking;
using namespace networking::gossipsub;

namespace {

crypto::Ed25519Keypair key_from(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return crypto::Ed25519Keypair::from_seed(seed);
}

crypto::PeerId id_of(const crypto::Ed25519Keypair& k) {
    return crypto::PeerId::from_public_key(k.public_key());
}

// Re-signs `m` as it stands (whatever fields it has) with `k`.
Message resigned(Message m, const crypto::Ed25519Keypair& k) {
    const auto sig = k.sign(signable_bytes(m));
    m.signature = Bytes(sig.begin(), sig.end());
    return m;
}

}  // namespace

TEST(Signing, SignedMessageValidatesAndSurvivesTheWire) {
    auto k = key_from(1);
    Message m = sign_message(k, id_of(k), "topic", Bytes{1, 2, 3}, 1718000000000000001ull);
    EXPECT_FALSE(m.key);  // inlined in the PeerId
    ASSERT_EQ(m.seqno, seqno_bytes(1718000000000000001ull));
    Rpc rpc;
    rpc.publish.push_back(m);
    auto back = decode_rpc(encode_rpc(rpc));
    ASSERT_TRUE(back);
    auto v = validate_strict(back->publish.at(0));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->author, id_of(k));
    EXPECT_EQ(v->seqno, 1718000000000000001ull);
    // Empty data is still signed as present.
    EXPECT_TRUE(validate_strict(sign_message(k, id_of(k), "t", {}, 5)));
}

TEST(Signing, StrictValidationRefusals) {
    auto k = key_from(1), other = key_from(2);
    const Message good = sign_message(k, id_of(k), "topic", Bytes{1, 2, 3}, 42);
    using E = ValidationError;
    struct Case {
        const char* what;
        Message message;
        E expected;
    };
    std::vector<Case> cases;
    auto with = [&](const char* what, auto change, E e) {
        Message m = good;
        change(m);
        cases.push_back({what, std::move(m), e});
    };
    with(
        "data changed", [](Message& m) { m.data->push_back(4); }, E::InvalidSignature);
    with(
        "topic changed", [](Message& m) { m.topic = "other"; }, E::InvalidSignature);
    with(
        "no source", [](Message& m) { m.from.reset(); }, E::InvalidSignature);
    with(
        "no signature", [](Message& m) { m.signature.reset(); }, E::InvalidSignature);
    with(
        "unparsable source",
        [](Message& m) {
            m.from = Bytes{9, 9, 9};
        },
        E::InvalidSignature);
    with(
        "signed by another key", [&](Message& m) { m = resigned(m, other); }, E::InvalidSignature);
    with(
        "key field of another peer",
        [&](Message& m) { m.key = crypto::encode_public_key(other.public_key()); },
        E::InvalidSignature);
    with(
        "source of another peer, re-signed by us",
        [&](Message& m) {
            m.from = id_of(other).bytes();
            m = resigned(m, k);
        },
        E::InvalidSignature);
    with(
        "no sequence number",
        [&](Message& m) {
            m.seqno.reset();
            m = resigned(m, k);
        },
        E::EmptySequenceNumber);
    with(
        "empty sequence number",
        [&](Message& m) {
            m.seqno = Bytes{};
            m = resigned(m, k);
        },
        E::EmptySequenceNumber);
    with(
        "seven-byte sequence number",
        [&](Message& m) {
            m.seqno = Bytes(7, 1);
            m = resigned(m, k);
        },
        E::InvalidSequenceNumber);
    for (const auto& c : cases) {
        auto v = validate_strict(c.message);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error(), c.expected) << c.what << ": " << to_string(v.error());
    }
    // A matching key field is accepted.
    Message keyed = good;
    keyed.key = crypto::encode_public_key(k.public_key());
    EXPECT_TRUE(validate_strict(keyed));
}

TEST(Signing, MessageIdIsBase58SourceThenDecimalSeqno) {
    auto k = key_from(3);
    const auto id = id_of(k);
    EXPECT_EQ(message_id(id, 1718000000000000001ull), id.to_base58() + "1718000000000000001");
    EXPECT_EQ(message_id(std::nullopt, std::nullopt), "15R0");
    EXPECT_EQ(message_id(id, 18446744073709551615ull), id.to_base58() + "18446744073709551615");
}

TEST(Signing, MessageIdNamerMatchesMessageIdAcrossAuthors) {
    const auto a = id_of(key_from(1)), b = id_of(key_from(2));
    MessageIdNamer name;
    // Runs of one author and switches back and forth, so a stale remembered author shows.
    const std::vector<std::pair<const crypto::PeerId*, std::uint64_t>> cases = {
        {&a, 1}, {&a, 2}, {&b, 2}, {&a, 3}, {&b, 0}, {&b, 18446744073709551615ull}, {&a, 1}};
    for (const auto& [author, seqno] : cases)
        EXPECT_EQ(name(*author, seqno), message_id(*author, seqno));
}

TEST(Errors, DisplayTexts) {
    EXPECT_EQ(PublishError::duplicate().display(), "Duplicate");
    EXPECT_EQ(PublishError::insufficient_peers().display(), "InsufficientPeers");
    EXPECT_EQ(PublishError::message_too_large().display(), "MessageTooLarge");
    EXPECT_EQ(PublishError::all_queues_full(3).display(), "AllQueuesFull(3)");
    EXPECT_EQ((SubscriptionError{SubscriptionError::Kind::NotAllowed}).display(), "NotAllowed");
    EXPECT_EQ((SubscriptionError{SubscriptionError::Kind::PublishError, PublishError::duplicate()})
                  .display(),
              "PublishError(Duplicate)");
}
