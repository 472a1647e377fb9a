#include "networking/crypto/base58.h"

#include <algorithm>
#include <array>

namespace networking::crypto {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 128> make_index() {
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[kAlphabet[i]] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // log(256)/log(58) < 1.37: enough digits for the big number.
    std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
    std::size_t used = 0;
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        int carry = bytes[i];
        std::size_t j = 0;
        for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend();
             ++it, ++j) {
            carry += 256 * (*it);
            *it = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        used = j;
    }
    auto first = std::find_if(digits.begin(), digits.end(), [](std::uint8_t d) { return d != 0; });
    std::string out(zeros, '1');
    for (auto it = first; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
    return out;
}

Result<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
    if (text.size() > kMaxBase58Input) return fail("base58 input too long");
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    // log(58)/log(256) < 0.733.
    std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1, 0);
    std::size_t used = 0;
    for (std::size_t i = ones; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 128 || kIndex[c] < 0) return fail("invalid base58 character");
        int carry = kIndex[c];
        std::size_t j = 0;
        for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
            carry += 58 * (*it);
            *it = static_cast<std::uint8_t>(carry % 256);
            carry /= 256;
        }
        used = j;
    }
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    std::vector<std::uint8_t> out(ones, 0);
    out.insert(out.end(), first, bytes.end());
    return out;
}

}  // namespace networking::crypto
