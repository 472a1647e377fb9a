#pragma once
// Figures about received messages, per topic: how many, how many bytes, when the first
// and last arrived and the publish-to-delivery latency of the stamped ones.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace networking::tools {

// Latency samples kept per topic; beyond it messages are still counted. A node left
// running for days must not grow without end (a sample is 8 bytes: 8 MB per topic).
inline constexpr std::size_t kMaxLatencySamples = 1'000'000;

struct TopicFigures {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t first_ns = 0;  // unix time of the first and last arrival
    std::uint64_t last_ns = 0;
    std::vector<std::uint64_t> latencies_ns;
};

class ReceiveStats {
  public:
    void record(const std::string& topic, std::size_t size, std::uint64_t now_ns,
                std::optional<std::uint64_t> latency_ns);
    // One "stats ..." line per topic, by topic name.
    std::vector<std::string> report() const;
    void reset() { topics_.clear(); }

  private:
    std::map<std::string, TopicFigures> topics_;
};

// The q-quantile (0..1, nearest rank) of sorted `samples`; 0 for none.
std::uint64_t quantile(const std::vector<std::uint64_t>& sorted, double q);

}  // namespace networking::tools
