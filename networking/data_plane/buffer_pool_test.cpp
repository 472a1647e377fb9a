#include "networking/data_plane/buffer_pool.h"

#include <gtest/gtest.h>

namespace {

using networking::data_plane::BufferPool;

TEST(BufferPoolTest, LargeBuffersComeBackTheSmallestFittingFirstAndWithinTheCap) {
    BufferPool pool(/*min_size=*/1000, /*max_kept=*/5000);
    auto big = pool.take(3000);
    auto mid = pool.take(1500);
    EXPECT_TRUE(big.empty());
    EXPECT_GE(big.capacity(), 3000u);
    const auto* big_memory = big.data();
    const auto* mid_memory = mid.data();
    big.assign(3000, 1);
    pool.give(std::move(big));
    pool.give(std::move(mid));
    EXPECT_EQ(pool.kept_bytes(), 4500u);

    // 1200 fits both: the 1500 one is taken, the 3000 one stays for a larger payload.
    auto again = pool.take(1200);
    EXPECT_EQ(again.data(), mid_memory);
    auto large = pool.take(2500);
    EXPECT_EQ(large.data(), big_memory);
    EXPECT_TRUE(large.empty()) << "a reused buffer comes back empty";
    EXPECT_EQ(pool.kept_bytes(), 0u);

    // Nothing fits: a fresh buffer.
    pool.give(std::move(again));
    auto fresh = pool.take(4000);
    EXPECT_GE(fresh.capacity(), 4000u);
    EXPECT_EQ(pool.kept_bytes(), 1500u);

    // Past the cap, and below the minimum size, buffers are simply freed.
    pool.give(std::move(fresh));  // 1500 + 4000 > 5000
    EXPECT_EQ(pool.kept_bytes(), 1500u);
    std::vector<std::uint8_t> small;
    small.reserve(999);
    pool.give(std::move(small));
    EXPECT_EQ(pool.kept_bytes(), 1500u);
    EXPECT_GE(pool.take(10).capacity(), 10u);  // small takes never touch the pool
    EXPECT_EQ(pool.kept_bytes(), 1500u);
}

}  // namespace
