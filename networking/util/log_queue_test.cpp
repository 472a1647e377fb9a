#include "networking/util/log_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using networking::log::kCutMarker;
using networking::log::kMaxQueuedText;
using networking::log::Level;
using networking::log::LogQueue;
using networking::log::OwnedRecord;
using networking::log::Record;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// Longer than a "kept" record: never fits where only one of those does.
const Record kLost{"t", Level::warn, "lost, too long"};

std::vector<std::string> messages(const std::vector<OwnedRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
}

TEST(LogQueue, KeepsOrderAndCountsWhatAFullQueueDrops) {
    LogQueue queue(3 * LogQueue::cost("networking::a", "record 0"), 0s);
    for (int i = 0; i < 5; ++i) {
        const std::string text = "record " + std::to_string(i);
        EXPECT_EQ(queue.push(Record{"networking::a", Level::warn, text}), i < 3) << i;
    }
    std::vector<OwnedRecord> out;
    EXPECT_EQ(queue.take(out, kAll, false), 2u);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].message, "record " + std::to_string(i));
        EXPECT_EQ(out[i].target, "networking::a");
        EXPECT_EQ(out[i].level, Level::warn);
    }
    // Taking empties the queue and resets the count; room is back.
    out.clear();
    EXPECT_EQ(queue.take(out, kAll, false), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(queue.push(Record{"networking::a", Level::error, "again"}));
}

TEST(LogQueue, RoomIsCountedInBytes) {
    const std::string big(1000, 'x');
    const std::size_t room = LogQueue::cost("t", big) + 2 * LogQueue::cost("t", "s");
    LogQueue queue(room, 0s);
    EXPECT_TRUE(queue.push(Record{"t", Level::warn, big}));
    EXPECT_TRUE(queue.push(Record{"t", Level::warn, "s"}));
    EXPECT_FALSE(queue.push(Record{"t", Level::warn, "s2"}));  // one byte over
    EXPECT_TRUE(queue.push(Record{"t", Level::warn, "s"}));    // exactly fills it
    EXPECT_FALSE(queue.push(Record{"t", Level::warn, ""}));
    std::vector<OwnedRecord> out;
    EXPECT_EQ(queue.take(out, 1, false), 2u);
    EXPECT_EQ(messages(out), std::vector<std::string>{big});
    // Taking the big one gave its room back; many short ones fit there now.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.push(Record{"t", Level::warn, "s"})) << i;
}

TEST(LogQueue, KeepsTextsWholeUpToTheCapAndCutsLongerOnesVisibly) {
    const std::string two_byte = "\xC3\xA9";  // "é"
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string at_cap(kMaxQueuedText, 'a');
    std::string straddling(kMaxQueuedText - 1, 'a');  // the cap falls inside an "é"
    for (int i = 0; i < 10; ++i) straddling += two_byte;
    const Case cases[] = {
        {std::string(5000, 'a'), std::string(5000, 'a')},
        {at_cap, at_cap},
        {at_cap + "b", at_cap + std::string(kCutMarker) + "1 more bytes]"},
        {straddling,
         std::string(kMaxQueuedText - 1, 'a') + std::string(kCutMarker) + "20 more bytes]"},
    };
    LogQueue queue;
    for (const auto& c : cases) ASSERT_TRUE(queue.push(Record{"t", Level::warn, c.text}));
    std::vector<OwnedRecord> out;
    queue.take(out, kAll, false);
    ASSERT_EQ(out.size(), std::size(cases));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].message.size(), cases[i].expected.size()) << i;
        EXPECT_TRUE(out[i].message == cases[i].expected) << i;
    }
}

TEST(LogQueue, TakesAtMostTheAskedNumberOldestFirst) {
    LogQueue queue;
    for (int i = 0; i < 5; ++i) queue.push(Record{"t", Level::info, std::to_string(i)});
    std::vector<OwnedRecord> out;
    queue.take(out, 2, false);
    EXPECT_EQ(messages(out), (std::vector<std::string>{"0", "1"}));
    queue.take(out, 2, true);  // appended; no wait, records are there
    EXPECT_EQ(messages(out), (std::vector<std::string>{"0", "1", "2", "3"}));
    out.clear();
    queue.take(out, kAll, false);
    EXPECT_EQ(messages(out), std::vector<std::string>{"4"});
}

TEST(LogQueue, ReportsDropsAtMostOncePerIntervalAndHandsOverTheRestAtTheEnd) {
    LogQueue queue(LogQueue::cost("t", "kept"), 1h);
    std::vector<OwnedRecord> out;
    ASSERT_TRUE(queue.push(Record{"t", Level::warn, "kept"}));
    EXPECT_FALSE(queue.push(kLost));
    // The first drop after a quiet interval is reported at once...
    EXPECT_EQ(queue.take(out, kAll, false), 1u);
    // ...the next ones wait for the interval, while records keep flowing.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(queue.push(Record{"t", Level::warn, "kept"}));
        for (int i = 0; i < 100; ++i) EXPECT_FALSE(queue.push(kLost));
        out.clear();
        EXPECT_EQ(queue.take(out, kAll, true), 0u);
        EXPECT_EQ(messages(out), std::vector<std::string>{"kept"});
    }
    out.clear();
    EXPECT_EQ(queue.take_all(out), 300u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(queue.take_all(out), 0u);
}

TEST(LogQueue, AWaitingConsumerWakesForADueDropReportWithoutNewRecords) {
    constexpr auto interval = 50ms;
    LogQueue queue(LogQueue::cost("t", "kept"), interval);
    std::vector<OwnedRecord> out;
    ASSERT_TRUE(queue.push(Record{"t", Level::warn, "kept"}));
    EXPECT_FALSE(queue.push(kLost));
    EXPECT_EQ(queue.take(out, kAll, true), 1u);
    const auto reported = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.push(kLost));
    EXPECT_FALSE(queue.push(kLost));  // the queue is empty now
    out.clear();
    // Nothing else comes: the take waits for the report to fall due.
    EXPECT_EQ(queue.take(out, kAll, true), 2u);
    EXPECT_TRUE(out.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - reported, interval);
}

TEST(LogQueue, AWaitingConsumerSeesEveryRecordFromManyThreads) {
    LogQueue queue;
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kEach; ++i) {
                queue.push(Record{"t", Level::warn, std::to_string(t * kEach + i)});
            }
        });
    }
    std::vector<bool> seen(kThreads * kEach, false);
    std::size_t total = 0, dropped = 0;
    while (total < seen.size()) {
        std::vector<OwnedRecord> out;
        dropped += queue.take(out, 256, true);
        for (const auto& r : out) seen.at(std::stoul(r.message)) = true;
        total += out.size();
    }
    for (auto& p : producers) p.join();
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(total, seen.size());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

}  // namespace
