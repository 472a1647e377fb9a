#include "networking/tools/stamp.h"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

namespace networking::tools {

std::vector<std::uint8_t> stamped_payload(Stamp stamp, std::size_t size) {
    const std::string head =
        "tvx " + std::to_string(stamp.seq) + " " + std::to_string(stamp.sent_unix_ns) + "\n";
    std::vector<std::uint8_t> out(head.begin(), head.end());
    if (out.size() < size) out.resize(size, 'x');
    return out;
}

std::optional<Stamp> read_stamp(std::span<const std::uint8_t> payload) {
    const auto n = std::min(payload.size(), kMaxStampBytes);
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), n);
    if (!text.starts_with("tvx ")) return std::nullopt;
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto body = text.substr(4, end - 4);
    const auto space = body.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    Stamp s;
    auto parse = [](std::string_view t, std::uint64_t& v) {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return !t.empty() && ec == std::errc{} && p == t.data() + t.size();
    };
    if (!parse(body.substr(0, space), s.seq) || !parse(body.substr(space + 1), s.sent_unix_ns))
        return std::nullopt;
    return s;
}

std::uint64_t unix_now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace networking::tools
