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
    if (latency_ns && t.latencies_ns.size() < kMaxLatencySamples) t.latencies_ns.push_back(*latency_ns);
}

std::vector<std::string> ReceiveStats::report_and_reset() {
    std::vector<std::string> lines;
    for (auto& [topic, t] : topics_) {
        const auto p50 = quantile(t.latencies_ns, 0.5), p99 = quantile(t.latencies_ns, 0.99);
        const auto max = t.latencies_ns.empty() ? 0 : t.latencies_ns.back();
        lines.push_back(fmt::format("stats {} count={} bytes={} first_ns={} last_ns={} p50_us={} p99_us={} max_us={}",
                                    topic, t.count, t.bytes, t.first_ns, t.last_ns, p50 / 1000, p99 / 1000,
                                    max / 1000));
    }
    topics_.clear();
    return lines;
}

std::uint64_t quantile(std::vector<std::uint64_t>& samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace networking::tools
