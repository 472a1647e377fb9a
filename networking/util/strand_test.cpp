#include "networking/util/strand.h"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using networking::util::io_executor_of;
using networking::util::is_strand;
using networking::util::make_strand;
using networking::util::strand_of;
using IoStrand = asio::strand<asio::io_context::executor_type>;
using NestedStrand = asio::strand<asio::any_io_executor>;

// What each helper makes of the executors a connection may be handed: the io_context's
// own, a strand of it, a strand nested in such a strand, and another kind of executor.
TEST(Strand, KindsOfExecutor) {
    asio::io_context io;
    asio::thread_pool pool(1);
    const asio::any_io_executor plain = io.get_executor();
    const asio::any_io_executor strand = asio::make_strand(io.get_executor());
    const asio::any_io_executor nested = asio::make_strand(strand);
    const asio::any_io_executor other = pool.get_executor();

    // A new strand: of the io_context's executor type (held in place) where it can be.
    auto made = make_strand(plain);
    EXPECT_NE(made.target<IoStrand>(), nullptr);
    EXPECT_NE(made, make_strand(plain)) << "each call makes a strand of its own";
    EXPECT_NE(make_strand(strand).target<NestedStrand>(), nullptr) << "nested, as asio does";
    EXPECT_NE(make_strand(other).target<NestedStrand>(), nullptr);

    // strand_of keeps a strand it is given and makes one for anything else.
    EXPECT_EQ(strand_of(strand), strand);
    EXPECT_EQ(strand_of(nested), nested);
    EXPECT_NE(strand_of(plain).target<IoStrand>(), nullptr);
    EXPECT_FALSE(is_strand(plain));
    EXPECT_FALSE(is_strand(other));
    EXPECT_TRUE(is_strand(strand_of(other)));

    // io_executor_of looks through strands, however deep, down to the io_context.
    EXPECT_EQ(io_executor_of(plain), plain);
    EXPECT_EQ(io_executor_of(strand), plain);
    EXPECT_EQ(io_executor_of(nested), plain);
    EXPECT_EQ(io_executor_of(other), other);
    pool.join();
}

// A strand made here serialises what is posted to it while several threads run the
// context, as any strand must; counted without atomics, so a race shows under TSan too.
TEST(Strand, SerialisesHandlersAcrossThreads) {
    asio::io_context io;
    const auto strand = make_strand(asio::any_io_executor(io.get_executor()));
    ASSERT_TRUE(is_strand(strand));
    constexpr int kHandlers = 20000;
    int count = 0;
    std::atomic<int> inside{0}, overlaps{0};
    for (int i = 0; i < kHandlers; ++i) {
        asio::post(strand, [&] {
            if (inside.fetch_add(1) != 0) ++overlaps;
            ++count;
            inside.fetch_sub(1);
        });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, kHandlers);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
