#pragma once
// The data plane's inbound queue: (topic, bytes) pairs from Zenoh's delivery threads to
// the one reader. Producers never wait; when the queue is full the newest pair is
// dropped. The queue closes once the last sending end is released.

#include "networking/data_plane/buffer_pool.h"
#include "zenoh_ffi/zenoh_ffi.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace networking::data_plane {

// Bounds what a slow reader lets peers pin in memory: at most this many payloads.
inline constexpr std::size_t INBOUND_QUEUE_CAPACITY = 4096;

struct InboundPair {
    std::string topic;
    std::vector<std::uint8_t> data;
    bool operator==(const InboundPair&) const = default;
};

using InboundChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, InboundPair)>;

// A sending end. Share it (std::shared_ptr) to clone it; the channel closes when the
// last clone goes.
class InboundSender {
public:
    explicit InboundSender(std::shared_ptr<InboundChannel> channel) : channel_(std::move(channel)) {}
    ~InboundSender() { channel_->close(); }
    InboundSender(const InboundSender&) = delete;
    InboundSender& operator=(const InboundSender&) = delete;

    enum class Outcome { queued, full, closed };
    Outcome try_send(InboundPair pair);

private:
    std::shared_ptr<InboundChannel> channel_;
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
