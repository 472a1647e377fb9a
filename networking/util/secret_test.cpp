#include "networking/util/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

namespace {

using networking::SecretBytes;
using networking::SecretString;

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Builds the secret inside a buffer we own, so its bytes can be inspected after the
// destructor has run.
TEST(SecretBytes, DestructorAndMoveWipe) {
    alignas(SecretBytes<32>) std::uint8_t storage[sizeof(SecretBytes<32>)];
    std::array<std::uint8_t, 32> key;
    key.fill(0xA5);
    auto* secret = new (storage) SecretBytes<32>(std::span<const std::uint8_t, 32>(key));
    ASSERT_FALSE(all_zero(storage, sizeof storage));

    SecretBytes<32> moved(std::move(*secret));
    EXPECT_TRUE(all_zero(secret->data(), 32)) << "moved-from secret still holds the key";
    EXPECT_EQ(moved.data()[0], 0xA5);
    auto copy = moved.clone();
    EXPECT_TRUE(std::equal(copy.data(), copy.data() + 32, key.begin()));

    std::fill(storage, storage + sizeof storage, 0xA5);
    secret->~SecretBytes();
    EXPECT_TRUE(all_zero(storage, sizeof storage));
}

TEST(SecretString, ClearWipesTheWholeBuffer) {
    const std::string text(200, 'k');
    SecretString secret{std::string(text)};
    const char* buffer = secret.view().data();
    SecretString other = std::move(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(other.view(), text);
    // Moving a long string moves its heap buffer; clearing must zero that buffer.
    EXPECT_EQ(other.view().data(), buffer);
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(buffer), text.size()));
}

}  // namespace
