#include "networking/util/log_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using networking::log::Level;
using networking::log::LogQueue;
using networking::log::OwnedRecord;
using networking::log::Record;

TEST(LogQueue, KeepsOrderAndCountsWhatAFullQueueDrops) {
    LogQueue queue(3);
    for (int i = 0; i < 5; ++i) {
        const std::string text = "record " + std::to_string(i);
        EXPECT_EQ(queue.push(Record{"networking::a", Level::warn, text}), i < 3) << i;
    }
    std::vector<OwnedRecord> out;
    EXPECT_EQ(queue.take(out, false), 2u);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].message, "record " + std::to_string(i));
        EXPECT_EQ(out[i].target, "networking::a");
        EXPECT_EQ(out[i].level, Level::warn);
    }
    // Taking empties the queue and resets the count; room is back.
    out.clear();
    EXPECT_EQ(queue.take(out, false), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(queue.push(Record{"networking::a", Level::error, "again"}));
}

TEST(LogQueue, CutsLongTextsAtACharacterBoundary) {
    LogQueue queue;
    // "é" is two bytes: the limit falls inside one of them.
    std::string text(networking::log::kMaxQueuedText - 1, 'a');
    for (int i = 0; i < 10; ++i) text += "\xC3\xA9";
    ASSERT_TRUE(queue.push(Record{"t", Level::warn, text}));
    std::vector<OwnedRecord> out;
    queue.take(out, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message, std::string(networking::log::kMaxQueuedText - 1, 'a'));
}

TEST(LogQueue, AWaitingConsumerSeesEveryRecordFromManyThreads) {
    LogQueue queue(100000);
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
        dropped += queue.take(out, true);
        for (const auto& r : out) seen.at(std::stoul(r.message)) = true;
        total += out.size();
    }
    for (auto& p : producers) p.join();
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(total, seen.size());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

}  // namespace
