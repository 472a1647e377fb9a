// The summary of failed inbound upgrades on a clock of the test's own: what goes to
// info, what is only counted, and what the once-a-period line says.

#include "networking/transport/failure_summary.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace networking::transport {
namespace {

using namespace std::chrono_literals;
const FailureSummary::TimePoint t0 = FailureSummary::TimePoint{} + 1000h;

struct Step {
    std::chrono::milliseconds at;  // since t0
    Error error;
    bool in_full;
    const char* summary_contains;  // nullptr: no summary line
};

TEST(FailureSummary, AFloodIsOneLineThenOneSummaryPerPeriod) {
    const Error timeout(ErrorKind::timeout, "connection setup timed out");
    const Error protocol(ErrorKind::protocol, "noise: bad \"handshake\"\nforged line");
    const std::vector<Step> steps = {
        {0ms, timeout, true, nullptr},    // after a quiet spell: in full
        {10ms, timeout, false, nullptr},  // within the period: counted
        {20ms, protocol, false, nullptr},
        {59'999ms, timeout, false, nullptr},
        // The period is over: the summary of the three counted, and this one opens the
        // next period, counted in it.
        {60'000ms, timeout, false,
         "3 more inbound connection upgrades failed in the last 60 s: 2 timeout"},
        {61'000ms, protocol, false, nullptr},
        // A minute after the last failure: the flood is over. The summary of the
        // period, and this one is news again.
        {125'000ms, timeout, true,
         "2 more inbound connection upgrades failed in the last 65 s: 1 timeout"},
        // That period held nothing else: no summary of it, and the next one long after
        // is in full too.
        {400'000ms, timeout, true, nullptr},
        {400'001ms, timeout, false, nullptr},
    };
    FailureSummary summary("inbound connection upgrades");
    for (const Step& s : steps) {
        const auto v = summary.record(s.error, t0 + s.at);
        EXPECT_EQ(v.in_full, s.in_full) << s.at.count();
        if (s.summary_contains == nullptr) {
            EXPECT_FALSE(v.summary) << s.at.count() << ": " << v.summary.value_or("");
        } else {
            ASSERT_TRUE(v.summary) << s.at.count();
            EXPECT_NE(v.summary->find(s.summary_contains), std::string::npos) << *v.summary;
        }
    }
}

TEST(FailureSummary, ReasonsAreCountedByKindWithOneTidyExampleEach) {
    FailureSummary summary("inbound connection upgrades");
    summary.record(Error(ErrorKind::timeout, "first"), t0);
    for (int i = 0; i < 1000; ++i)
        summary.record(Error(i % 4 == 0 ? ErrorKind::protocol : ErrorKind::closed,
                             "peer said \"" + std::string(500, 'x') + "\"\n" + std::to_string(i)),
                       t0 + 1s);
    const auto v = summary.record(Error(ErrorKind::timeout, "later"), t0 + 61s);
    ASSERT_TRUE(v.summary);
    const std::string& line = *v.summary;
    EXPECT_NE(line.find("1000 more"), std::string::npos) << line;
    EXPECT_NE(line.find("250 protocol"), std::string::npos) << line;
    EXPECT_NE(line.find("750 closed"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line, whatever the messages held";
    // Two examples of bounded length, whatever the peers sent.
    EXPECT_LT(line.size(), 2 * kSummaryExampleLength + 200) << line;
}

TEST(FailureSummary, CountsFromManyThreadsAddUp) {
    FailureSummary summary("inbound connection upgrades");
    std::vector<std::thread> threads;
    std::atomic<int> in_full{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                in_full += summary.record(Error(ErrorKind::io, "x"), t0).in_full;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(in_full.load(), 1);
    const auto v = summary.record(Error(ErrorKind::io, "x"), t0 + 60s);
    ASSERT_TRUE(v.summary);
    EXPECT_NE(v.summary->find("3999 more"), std::string::npos) << *v.summary;
}

}  // namespace
}  // namespace networking::transport
