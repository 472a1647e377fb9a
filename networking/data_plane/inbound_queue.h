#pragma once
// The data plane's inbound queue: (topic, bytes) pairs from Zenoh's delivery threads to
// the one reader. Producers never wait; when the queue is full the newest pair is
// dropped, and the drops are logged with their count, once a second at most. The queue
// closes once the last sending end is released.

#include "networking/data_plane/buffer_pool.h"
#include "zenoh_ffi/zenoh_ffi.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace networking::data_plane {

// Bounds what a slow reader lets peers pin in memory: at most this many payloads.
inline constexpr std::size_t INBOUND_QUEUE_CAPACITY = 4096;
// A flood of samples into a full queue would otherwise log one line per sample.
inline constexpr std::chrono::steady_clock::duration INBOUND_DROP_REPORT_INTERVAL =
    std::chrono::seconds(1);
// How a drop report starts (then: " (N dropped since the last report)"); users grep it.
inline constexpr std::string_view INBOUND_FULL_WARNING =
    "zenoh data-plane inbound buffer full; dropping a chunk";

struct InboundPair {
    std::string topic;
    std::vector<std::uint8_t> data;
    bool operator==(const InboundPair&) const = default;
};

using InboundChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, InboundPair)>;

// A sending end. Share it (std::shared_ptr) to clone it; the channel closes when the
// last clone goes.
//
// Drops are counted here and logged as one warning with the count: the first drop after
// a quiet interval at once, later ones when the interval has passed, at the next send or
// report_due_drops() call; what is still unreported when the last sending end goes is
// logged then. (A count is lost only if the process ends with the queue still open.)
class InboundSender {
  public:
    using Clock = std::chrono::steady_clock;

    explicit InboundSender(std::shared_ptr<InboundChannel> channel,
                           Clock::duration report_interval = INBOUND_DROP_REPORT_INTERVAL)
        : channel_(std::move(channel)), interval_(report_interval) {}
    ~InboundSender();
    InboundSender(const InboundSender&) = delete;
    InboundSender& operator=(const InboundSender&) = delete;

    enum class Outcome { queued, full, closed };
    Outcome try_send(InboundPair pair);

    // Logs the unreported drops if the interval since the last report has passed. The
    // reader calls it after each pair it takes, so drops that stopped are reported while
    // the queue drains, even when no sample follows them.
    void report_due_drops() noexcept;

  private:
    std::shared_ptr<InboundChannel> channel_;
    Clock::duration interval_;
    std::atomic<std::size_t> unreported_{0};  // read without the lock on every send
    std::mutex report_mutex_;                 // guards next_report_ and the taking of a count
    Clock::time_point next_report_ = Clock::time_point::min();
};

std::shared_ptr<InboundChannel> make_inbound_channel(const boost::asio::any_io_executor& executor);

// The per-subscriber context Zenoh's callbacks receive; the crate owns it once declared.
struct SubscriberContext {
    std::shared_ptr<InboundSender> inbound;
    // Where large payloads are copied into (buffers a reader has handed back); may be null.
    std::shared_ptr<BufferPool> buffers;
};

// C entry points for the crate: copy the sample and try to queue it; release the context.
extern "C" void tavix_zenoh_on_sample(void* ctx, const std::uint8_t* key, std::size_t key_len,
                                      const tvz_slice* slices, std::size_t slice_count,
                                      std::size_t payload_len) noexcept;
extern "C" void tavix_zenoh_on_drop(void* ctx) noexcept;

}  // namespace networking::data_plane
