// The RPC codec: round trips over random RPCs, byte-exact encodings other
// implementations produce, and refusal of malformed or oversized input.
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/protobuf_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace networking::gossipsub;

namespace {

class RandomRpc {
  public:
    explicit RandomRpc(std::uint32_t seed) : rng_(seed) {}

    Rpc make() {
        Rpc r;
        for (int i = 0, n = pick(4); i < n; ++i)
            r.subscriptions.push_back(SubOpts{maybe(std::optional<bool>(coin())), maybe(text())});
        for (int i = 0, n = pick(3); i < n; ++i) {
            Message m;
            m.from = maybe(bytes(38));
            m.data = maybe(bytes(pick(2) == 0 ? 0 : 3000));
            m.seqno = maybe(bytes(8));
            m.topic = text();
            m.signature = maybe(bytes(64));
            m.key = maybe(bytes(36));
            r.publish.push_back(std::move(m));
        }
        if (coin()) {
            ControlMessage c;
            for (int i = 0, n = pick(3); i < n; ++i)
                c.ihave.push_back(ControlIHave{maybe(text()), ids()});
            for (int i = 0, n = pick(3); i < n; ++i) c.iwant.push_back(ControlIWant{ids()});
            for (int i = 0, n = pick(3); i < n; ++i) c.graft.push_back(ControlGraft{maybe(text())});
            for (int i = 0, n = pick(3); i < n; ++i) {
                ControlPrune p{maybe(text()), {}, maybe(std::optional<std::uint64_t>(rng_()))};
                for (int j = 0, k = pick(2); j < k; ++j)
                    p.peers.push_back(PeerInfo{maybe(bytes(38)), maybe(bytes(10))});
                c.prune.push_back(std::move(p));
            }
            for (int i = 0, n = pick(3); i < n; ++i) c.idontwant.push_back(ControlIDontWant{ids()});
            r.control = std::move(c);
        }
        return r;
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n + 1)); }
    bool coin() { return rng_() & 1; }
    template <typename T>
    std::optional<T> maybe(std::optional<T> v) {
        return coin() ? v : std::nullopt;
    }
    template <typename T>
    std::optional<T> maybe(T v) {
        return coin() ? std::optional<T>(std::move(v)) : std::nullopt;
    }
    Bytes bytes(std::size_t max) {
        Bytes b(max == 0 ? 0 : rng_() % (max + 1));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return b;
    }
    std::string text() {
        auto b = bytes(40);
        return std::string(b.begin(), b.end());
    }
    std::vector<MessageId> ids() {
        std::vector<MessageId> v(static_cast<std::size_t>(pick(5)));
        for (auto& id : v) id = text();
        return v;
    }
    std::mt19937 rng_;
};

Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace

TEST(RpcCodec, RandomRpcsRoundTrip) {
    RandomRpc gen(1234);
    for (int i = 0; i < 2000; ++i) {
        Rpc rpc = gen.make();
        Bytes wire = encode_rpc(rpc);
        auto back = decode_rpc(wire);
        ASSERT_TRUE(back) << "case " << i << ": " << back.error().message;
        ASSERT_EQ(*back, rpc) << "case " << i;
        // Framing adds exactly a varint prefix of the body length.
        Bytes frame = encode_frame(rpc);
        auto h = decode_frame_header(frame, kMaxTransmitSize);
        ASSERT_EQ(h.status, FrameStatus::ok);
        ASSERT_EQ(h.length, wire.size());
        ASSERT_EQ(h.header_length + h.length, frame.size());
        ASSERT_TRUE(std::equal(frame.begin() + static_cast<std::ptrdiff_t>(h.header_length),
                               frame.end(), wire.begin(), wire.end()))
            << "case " << i;
    }
}

TEST(RpcCodec, EncodesFieldsAsOtherImplementationsDo) {
    // subscribe "a": RPC.subscriptions(1) { subscribe(1)=1, topic_id(2)="a" }
    Rpc sub;
    sub.subscriptions.push_back(SubOpts{true, "a"});
    EXPECT_EQ(encode_rpc(sub), hex("0a0508011201"
                                   "61"));

    // A message: fields 1..4 in order, empty data still written, signature after topic.
    Message m{Bytes{1, 2}, Bytes{}, Bytes{0, 0, 0, 0, 0, 0, 0, 9}, "t", Bytes{7}, std::nullopt};
    EXPECT_EQ(encode_message(m), hex("0a020102"
                                     "1200"
                                     "1a080000000000000009"
                                     "220174"
                                     "2a0107"));
    EXPECT_EQ(encoded_message_size(m), encode_message(m).size());
    // What a signature covers: the prefix, then fields 1..4 exactly as above; signature
    // and key are left out.
    const Bytes signable = encode_signable("ctx:", m);
    EXPECT_EQ(signable, hex("6374783a"
                            "0a020102"
                            "1200"
                            "1a080000000000000009"
                            "220174"));
    m.key = Bytes{5, 5};
    EXPECT_EQ(encode_signable("ctx:", m), signable);
    // Absent fields stay absent (no data is not empty data).
    EXPECT_EQ(encode_signable("", Message{std::nullopt, std::nullopt, std::nullopt, "t", Bytes{7},
                                          std::nullopt}),
              hex("220174"));

    // PRUNE with backoff 60 inside control(3).
    Rpc prune;
    prune.control = ControlMessage{};
    prune.control->prune.push_back(ControlPrune{"t", {}, 60});
    EXPECT_EQ(encode_rpc(prune), hex("1a07"
                                     "2205"
                                     "0a0174"
                                     "183c"));
}

TEST(RpcCodec, SkipsUnknownFieldsAndMergesRepeatedControl) {
    // Unknown varint field 10, fixed32 field 11, fixed64 field 12 and a length-delimited
    // field of a huge number, around one subscription; then two control fields.
    Bytes wire =
        hex("5001"
            "5d01020304"
            "610102030405060708"
            "9291e21803616263"
            "0a0508011201"
            "61"
            "1a040a020a00"
            "1a0512030a0101");
    auto rpc = decode_rpc(wire);
    ASSERT_TRUE(rpc) << rpc.error().message;
    ASSERT_EQ(rpc->subscriptions.size(), 1u);
    EXPECT_EQ(rpc->subscriptions[0].topic_id, "a");
    ASSERT_TRUE(rpc->control);
    EXPECT_EQ(rpc->control->ihave.size(), 1u);
    EXPECT_EQ(rpc->control->iwant.size(), 1u);
    EXPECT_EQ(rpc->control->iwant[0].message_ids, std::vector<MessageId>{"\x01"});
}

TEST(RpcCodec, RefusesMalformedInput) {
    struct Case {
        const char* what;
        Bytes wire;
    } cases[] = {
        {"truncated varint", hex("0a85")},
        {"length past the end", hex("0a05080112")},
        {"group wire type", hex("0b")},
        {"field number zero", hex("0200")},
        {"known field with the wrong wire type", hex("0801")},
        {"nested field with the wrong wire type", hex("0a021001")},
        {"eleven-byte varint", hex("50ffffffffffffffffffff01")},
        {"truncated fixed64", hex("61010203")},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_rpc(c.wire)) << c.what;
}

TEST(RpcCodec, RefusesRpcsOverTheCountLimits) {
    auto repeated = [](std::string_view item, std::size_t n) {
        Bytes one = hex(item), out;
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
        return out;
    };
    auto control_with = [](const Bytes& inner_entries) {
        Bytes out{0x1a};
        protobuf::append_varint(out, inner_entries.size());
        out.insert(out.end(), inner_entries.begin(), inner_entries.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes at_limit, over_limit;
    } cases[] = {
        {"subscriptions", repeated("0a00", kMaxSubscriptionsPerRpc),
         repeated("0a00", kMaxSubscriptionsPerRpc + 1)},
        {"messages", repeated("1200", kMaxMessagesPerRpc),
         repeated("1200", kMaxMessagesPerRpc + 1)},
        {"control entries", control_with(repeated("1a00", kMaxControlEntriesPerRpc)),
         control_with(repeated("1a00", kMaxControlEntriesPerRpc + 1))},
        // One IWANT with many one-byte ids: 0a 01 xx each.
        {"message ids", control_with([&] {
             Bytes ids = repeated("0a0161", kMaxMessageIdsPerRpc), e{0x12};
             protobuf::append_varint(e, ids.size());
             e.insert(e.end(), ids.begin(), ids.end());
             return e;
         }()),
         control_with([&] {
             Bytes ids = repeated("0a0161", kMaxMessageIdsPerRpc + 1), e{0x12};
             protobuf::append_varint(e, ids.size());
             e.insert(e.end(), ids.begin(), ids.end());
             return e;
         }())},
        {"peer records", control_with([&] {
             Bytes e{0x22};
             Bytes peers = repeated("1200", kMaxPeerInfosPerRpc);
             protobuf::append_varint(e, peers.size());
             e.insert(e.end(), peers.begin(), peers.end());
             return e;
         }()),
         control_with([&] {
             Bytes e{0x22};
             Bytes peers = repeated("1200", kMaxPeerInfosPerRpc + 1);
             protobuf::append_varint(e, peers.size());
             e.insert(e.end(), peers.begin(), peers.end());
             return e;
         }())},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(decode_rpc(c.at_limit)) << c.what;
        EXPECT_FALSE(decode_rpc(c.over_limit)) << c.what;
    }
    EXPECT_FALSE(decode_rpc(Bytes(kMaxTransmitSize + 1, 0)));
}

TEST(RpcCodec, FrameHeaders) {
    EXPECT_EQ(decode_frame_header({}, 100).status, FrameStatus::incomplete);
    EXPECT_EQ(decode_frame_header(hex("80"), 100).status, FrameStatus::incomplete);
    EXPECT_EQ(decode_frame_header(hex("8000"), 100).status, FrameStatus::invalid);  // not minimal
    EXPECT_EQ(decode_frame_header(hex("65"), 100).status, FrameStatus::too_large);
    auto ok = decode_frame_header(hex("6401"), 100);
    EXPECT_EQ(ok.status, FrameStatus::ok);
    EXPECT_EQ(ok.length, 100u);
    EXPECT_EQ(ok.header_length, 1u);
    // 8 MiB exactly is allowed, one more byte is not.
    Bytes limit;
    protobuf::append_varint(limit, kMaxTransmitSize);
    EXPECT_EQ(decode_frame_header(limit, kMaxTransmitSize).status, FrameStatus::ok);
    Bytes over;
    protobuf::append_varint(over, kMaxTransmitSize + 1);
    EXPECT_EQ(decode_frame_header(over, kMaxTransmitSize).status, FrameStatus::too_large);
}
