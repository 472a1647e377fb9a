// The DNS codec: random messages survive encode/parse, compression is followed and
// produced, and hostile bytes are refused without reading out of bounds.

#include "networking/discovery/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <random>

namespace networking::discovery::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Name name(std::string_view text) {
    return *Name::from_text(text);
}

class RandomMessages {
  public:
    explicit RandomMessages(std::uint32_t seed) : rng_(seed) {}

    Message next() {
        Message m;
        m.id = static_cast<std::uint16_t>(rng_());
        m.flags = static_cast<std::uint16_t>(rng_());
        for (int i = pick(0, 3); i > 0; --i)
            m.questions.push_back(Question{random_name(), u16(), u16()});
        for (auto* section : {&m.answers, &m.authorities, &m.additionals})
            for (int i = pick(0, 5); i > 0; --i) section->push_back(random_record());
        return m;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(rng_()); }

    // Names drawn from a small pool of labels so that suffixes repeat and compress.
    Name random_name() {
        static const char* pool[] = {"local", "_udp", "_p2p", "LOCAL", "a.b", "x", "host-1"};
        Name n;
        for (int i = pick(0, 4); i > 0; --i) {
            std::string label = pick(0, 3) == 0
                                    ? std::string(pick(1, 63), static_cast<char>(pick(0, 255)))
                                    : pool[pick(0, 6)];
            if (auto longer = n.prepend(label)) n = *longer;
        }
        return n;
    }

    Record random_record() {
        Record r;
        r.name = random_name();
        r.klass = u16();
        r.ttl = static_cast<std::uint32_t>(rng_());
        switch (pick(0, 5)) {
            case 0:
                r.type = rr_type::A;
                r.data = AData{{1, 2, 3, static_cast<std::uint8_t>(pick(0, 255))}};
                break;
            case 1:
                r.type = rr_type::AAAA;
                r.data = AaaaData{{0xfe, 0x80, 9}};
                break;
            case 2:
                r.type = rr_type::PTR;
                r.data = PtrData{random_name()};
                break;
            case 3: {
                r.type = rr_type::TXT;
                TxtData txt;
                for (int i = pick(0, 4); i > 0; --i)
                    txt.strings.push_back(std::string(pick(0, 255), 'q'));
                r.data = txt;
                break;
            }
            case 4:
                r.type = rr_type::SRV;
                r.data = SrvData{u16(), u16(), u16(), random_name()};
                break;
            default: {
                r.type = 99;
                RawData raw;
                raw.bytes.resize(pick(0, 40), 0xab);
                r.data = raw;
            }
        }
        return r;
    }

    std::mt19937 rng_;
};

TEST(DnsCodec, RandomMessagesRoundTrip) {
    RandomMessages gen(12345);
    for (int i = 0; i < 2000; ++i) {
        const Message m = gen.next();
        auto bytes = encode_message(m);
        ASSERT_TRUE(bytes) << bytes.error().message;
        auto back = parse_message(*bytes);
        ASSERT_TRUE(back) << "case " << i << ": " << back.error().message;
        EXPECT_EQ(*back, m) << "case " << i;
        // Re-encoding the parsed form gives the same bytes: compression is deterministic.
        EXPECT_EQ(*encode_message(*back), *bytes);
    }
}

TEST(DnsCodec, EncoderCompressesRepeatedSuffixes) {
    Message m;
    m.answers.push_back(Record{name("_p2p._udp.local"), rr_type::PTR, kClassIn, 120,
                               PtrData{name("peer._p2p._udp.local")}});
    const auto bytes = *encode_message(m);
    // Header 12, owner 17, fixed 10, then "peer" (5) plus a 2-byte pointer to offset 12.
    ASSERT_EQ(bytes.size(), 12u + 17 + 10 + 5 + 2);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xC0);
    EXPECT_EQ(bytes[bytes.size() - 1], 12);
    EXPECT_EQ(std::get<PtrData>(parse_message(bytes)->answers[0].data).target,
              name("peer._p2p._udp.local"));
}

TEST(DnsCodec, NamesCompareWithoutCase) {
    EXPECT_EQ(name("_P2P._udp.LOCAL"), name("_p2p._udp.local"));
    EXPECT_TRUE(name("abc._p2p._udp.local").ends_with(name("_p2p._udp.local")));
    EXPECT_FALSE(name("x_p2p._udp.local").ends_with(name("_p2p._udp.local")));
    EXPECT_EQ(name("a.b.c.").to_text(), "a.b.c");
    EXPECT_FALSE(Name::from_text(std::string(64, 'a')));
    EXPECT_FALSE(Name::from_text("a..b"));
}

// A header with the given counts followed by `body`.
Bytes packet(std::uint16_t qd, std::uint16_t an, Bytes body) {
    Bytes p(12 + body.size(), 0);
    p[5] = static_cast<std::uint8_t>(qd);
    p[7] = static_cast<std::uint8_t>(an);
    std::copy(body.begin(), body.end(), p.begin() + 12);
    return p;
}

TEST(DnsCodec, HostileNamesAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // A name of `n` five-byte labels ("\x04abcd") at offset 12, then root and a question tail.
    auto long_name = [](int labels) {
        Bytes body;
        for (int i = 0; i < labels; ++i) body.insert(body.end(), {4, 'a', 'b', 'c', 'd'});
        body.insert(body.end(), {0, 0, 12, 0, 1});
        return body;
    };
    // A name carried in the raw data of a first record (at offset 23), then a chain of
    // pointers each adding one label in front: every jump is backwards and valid, but a
    // second record's owner name following the chain exceeds 255 bytes.
    auto chain = [](int segments) {
        constexpr std::size_t kData = 12 + 11;
        Bytes chained = {4, 'a', 'b', 'c', 'd', 0};
        std::size_t prev = kData;
        for (int i = 0; i < segments; ++i) {
            const std::size_t here = kData + chained.size();
            chained.insert(chained.end(),
                           {4, 'w', 'x', 'y', 'z', static_cast<std::uint8_t>(0xC0 | (prev >> 8)),
                            static_cast<std::uint8_t>(prev & 0xFF)});
            prev = here;
        }
        Bytes chain_records(11 + chained.size(), 0);
        chain_records[2] = 99, chain_records[4] = 1, chain_records[8] = 1;
        chain_records[9] = static_cast<std::uint8_t>(chained.size() >> 8);
        chain_records[10] = static_cast<std::uint8_t>(chained.size() & 0xFF);
        std::copy(chained.begin(), chained.end(), chain_records.begin() + 11);
        chain_records.insert(chain_records.end(), {static_cast<std::uint8_t>(0xC0 | (prev >> 8)),
                                                   static_cast<std::uint8_t>(prev & 0xFF), 0, 1, 0,
                                                   1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
        return chain_records;
    };

    const Case cases[] = {
        {"pointer to itself", packet(1, 0, {0xC0, 12, 0, 12, 0, 1})},
        {"two pointers in a loop", packet(1, 0, {1, 'a', 0xC0, 12, 0, 12, 0, 1})},
        {"pointer forwards", packet(1, 0, {0xC0, 20, 0, 12, 0, 1, 0, 0, 0})},
        {"pointer into the header", packet(1, 0, {0xC0, 2, 0, 12, 0, 1})},
        {"pointer past the end", packet(1, 0, {0xFF, 0xFF, 0, 12, 0, 1})},
        {"truncated pointer", packet(1, 0, {1, 'a', 0xC0})},
        {"label past the end", packet(1, 0, {9, 'a', 'b'})},
        {"name without root", packet(1, 0, {1, 'a'})},
        {"reserved label type", packet(1, 0, {0x41, 'a', 0, 0, 12, 0, 1})},
        {"name of 260 bytes", packet(1, 0, long_name(52))},
        {"name over 255 bytes through pointers", packet(0, 2, chain(60))},
        {"question without type", packet(1, 0, {0, 0, 12})},
        {"short header", Bytes{0, 0, 0, 0, 0, 1}},
        {"count beyond the packet", packet(200, 0, {0, 0, 12, 0, 1})},
        {"record data beyond the packet", packet(0, 1, {0, 0, 99, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2})},
        {"A record of 5 bytes", packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5})},
        {"TXT string overruns", packet(0, 1, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'})},
        {"PTR with trailing bytes", packet(0, 1, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 7, 7})},
        {"SRV too short", packet(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse_message(c.bytes)) << c.what;
    // The chain itself is fine while it stays within 255 bytes.
    EXPECT_TRUE(parse_message(packet(1, 0, long_name(50))));
    EXPECT_TRUE(parse_message(packet(0, 2, chain(49))));
}

TEST(DnsCodec, EveryTruncationOfAValidPacketFails) {
    Message m;
    m.answers.push_back(Record{name("_p2p._udp.local"), rr_type::PTR, kClassIn, 120,
                               PtrData{name("n._p2p._udp.local")}});
    m.additionals.push_back(Record{name("n._p2p._udp.local"), rr_type::TXT, kClassIn, 120,
                                   TxtData{{"dnsaddr=/x", "y"}}});
    m.additionals.push_back(Record{name("n._p2p._udp.local"), rr_type::SRV, kClassIn, 120,
                                   SrvData{0, 0, 1, name("n.local")}});
    const auto bytes = *encode_message(m);
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(parse_message(std::span(bytes).first(n))) << "prefix of " << n << " bytes";
    EXPECT_TRUE(parse_message(bytes));
}

TEST(DnsCodec, DatagramSizesAndCountsAreBounded) {
    // One record whose raw data fills the datagram to exactly 9000 bytes parses.
    const std::size_t fill = kMaxDatagramSize - 12 - 11;
    Bytes body = {0,
                  0,
                  99,
                  0,
                  1,
                  0,
                  0,
                  0,
                  1,
                  static_cast<std::uint8_t>(fill >> 8),
                  static_cast<std::uint8_t>(fill)};
    body.resize(body.size() + fill, 0x5a);
    Bytes full = packet(0, 1, body);
    ASSERT_EQ(full.size(), kMaxDatagramSize);
    EXPECT_TRUE(parse_message(full));
    full.push_back(0);
    EXPECT_FALSE(parse_message(full));

    // 300 tiny records fit the bytes but exceed the record cap.
    Bytes many;
    for (int i = 0; i < 300; ++i)
        many.insert(many.end(), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
    Bytes p = packet(0, 0, many);
    p[6] = 300 >> 8;
    p[7] = 300 & 0xFF;
    EXPECT_FALSE(parse_message(p));

    // TXT strings are capped across the message: 600 empty strings in one record.
    const std::size_t n = 600;
    Bytes txt = {0,
                 0,
                 16,
                 0,
                 1,
                 0,
                 0,
                 0,
                 1,
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
    txt.resize(txt.size() + n, 0);
    EXPECT_FALSE(parse_message(packet(0, 1, txt)));
}

TEST(DnsCodec, EncoderRefusesWhatCannotBeSent) {
    Message m;
    m.answers.push_back(
        Record{name("a.local"), rr_type::TXT, kClassIn, 1, TxtData{{std::string(256, 'x')}}});
    EXPECT_FALSE(encode_message(m));
    m.answers[0] = Record{name("a.local"), rr_type::A, kClassIn, 1, PtrData{name("b.local")}};
    EXPECT_FALSE(encode_message(m));
}

}  // namespace
}  // namespace networking::discovery::mdns
