#include "networking/tools/receive_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace networking::tools {

void ReceiveStats::record(const std::string& topic, std::size_t size, std::uint64_t now_ns,
                          std::optional<std::uint64_t> latency_ns) {
    auto& t = topics_[topic];
    if (t.count == 0) t.first_ns = now_ns;
    t.last_ns = now_ns;
    ++t.count;
    t.bytes += size;
    if (latency_ns && t.latencies_ns.size() < kMaxLatencySamples)
        t.latencies_ns.push_back(*latency_ns);
}

std::vector<std::string> ReceiveStats::report() const {
    std::vector<std::string> lines;
    for (const auto& [topic, t] : topics_) {
        auto sorted = t.latencies_ns;
        std::sort(sorted.begin(), sorted.end());
        const auto p50 = quantile(sorted, 0.5), p99 = quantile(sorted, 0.99);
        const auto max = sorted.empty() ? 0 : sorted.back();
        lines.push_back(fmt::format(
            "stats {} count={} bytes={} first_ns={} last_ns={} p50_us={} p99_us={} max_us={}",
            topic, t.count, t.bytes, t.first_ns, t.last_ns, p50 / 1000, p99 / 1000, max / 1000));
    }
    return lines;
}

std::uint64_t quantile(const std::vector<std::uint64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace networking::tools
