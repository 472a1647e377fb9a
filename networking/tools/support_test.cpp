// The tool's pure helpers: its command line, the timestamped payloads receivers read
// back (payloads come off the network, so malformed ones must come back as nothing) and
// the latency figures the scale and gossip benchmarks rely on.
#include "networking/tools/args.h"
#include "networking/tools/receive_stats.h"
#include "networking/tools/stamp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace networking::tools;

TEST(ToolArgs, RepeatedOptionsFlagsAndNumbers) {
    auto a = parse_args({"node", "--bootstrap", "/ip4/10.0.0.1/tcp/1", "--no-mdns", "--bootstrap",
                         "/ip4/10.0.0.2/tcp/2", "-v", "--count", "12", "--size", "12x", "word"},
                        {"no-mdns", "summary"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, "node");
    EXPECT_EQ(a->values("bootstrap"),
              (std::vector<std::string>{"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/2"}));
    EXPECT_EQ(a->value("bootstrap"), "/ip4/10.0.0.2/tcp/2");
    EXPECT_TRUE(a->flag("no-mdns"));
    EXPECT_FALSE(a->flag("summary"));
    EXPECT_EQ(a->log_level, 4);
    EXPECT_EQ(a->number("count", 0), 12u);
    EXPECT_EQ(a->number("interval-ms", 1000), 1000u);
    EXPECT_EQ(a->number("size", 0), std::nullopt);  // trailing junk
    EXPECT_EQ(a->positional, std::vector<std::string>{"word"});
    // An option at the end without its value, and no command at all.
    EXPECT_FALSE(parse_args({"node", "--listen"}, {}));
    EXPECT_FALSE(parse_args({}, {}));
}

TEST(ToolStamp, RoundTripsAtEverySize) {
    for (std::size_t size : {0u, 10u, 40u, 1024u, 1u << 20}) {
        const Stamp s{size + 7, 1'765'000'000'123'456'789ull};
        auto p = stamped_payload(s, size);
        EXPECT_GE(p.size(), size);
        if (size >= 40) {
            EXPECT_EQ(p.size(), size);
        }
        EXPECT_EQ(read_stamp(p), s) << size;
    }
}

TEST(ToolStamp, ForeignOrBrokenPayloadsGiveNothing) {
    const std::vector<std::string> cases = {
        "",
        "hello",
        "tvx ",
        "tvx 1 2",
        "tvx 1\n",
        "tvx  2\n",
        "tvx 1 2x\n",
        "tvx -1 2\n",
        "tvx 1 99999999999999999999999\n",        // overflows 64 bits
        "tvx 1 " + std::string(100, '1') + "\n",  // the newline lies past the bytes read
        "TVX 1 2\n",
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.begin(), c.end());
        EXPECT_EQ(read_stamp(bytes), std::nullopt) << c;
    }
    // Random bytes behind a valid prefix never crash the reader.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> bytes{'t', 'v', 'x', ' '};
        for (int n = rng() % 80; n > 0; --n) bytes.push_back(static_cast<std::uint8_t>(rng()));
        (void)read_stamp(bytes);
    }
}

TEST(ToolStats, QuantilesAndPerTopicReport) {
    std::vector<std::uint64_t> none;
    EXPECT_EQ(quantile(none, 0.5), 0u);
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 1; i <= 100; ++i) v.push_back(i);
    EXPECT_EQ(quantile(v, 0.5), 50u);
    EXPECT_EQ(quantile(v, 0.99), 99u);
    EXPECT_EQ(quantile(v, 1.0), 100u);
    EXPECT_EQ(quantile(v, 0.0), 1u);

    ReceiveStats stats;
    stats.record("b", 10, 1000, 4'000'000);
    stats.record("a", 5, 2000, std::nullopt);  // not stamped: counted, no latency
    stats.record("b", 30, 3000, 2'000'000);
    auto lines = stats.report();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "stats a count=1 bytes=5 first_ns=2000 last_ns=2000 p50_us=0 p99_us=0 max_us=0");
    EXPECT_EQ(
        lines[1],
        "stats b count=2 bytes=40 first_ns=1000 last_ns=3000 p50_us=2000 p99_us=4000 max_us=4000");
    EXPECT_EQ(stats.report(), lines);  // reporting leaves the figures alone
    stats.reset();
    EXPECT_TRUE(stats.report().empty());
}
