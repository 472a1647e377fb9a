#include "networking/data_plane/inbound_queue.h"

#include "networking/util/log.h"
#include "networking/util/log_targets.h"

namespace networking::data_plane {

namespace {

constexpr std::string_view kLogTarget = log_targets::kZenohSession;

void log_drops(std::size_t count) noexcept {
    try {
        log::warn(kLogTarget, "{} ({} dropped since the last report)", INBOUND_FULL_WARNING, count);
    } catch (...) {
        // No memory to format the line: the count is lost, the sender carries on.
    }
}

}  // namespace

InboundSender::~InboundSender() {
    channel_->close();
    if (const std::size_t count = unreported_.exchange(0, std::memory_order_relaxed)) {
        log_drops(count);
    }
}

InboundSender::Outcome InboundSender::try_send(InboundPair pair) {
    Outcome outcome = Outcome::queued;
    if (!channel_->try_send(boost::system::error_code{}, std::move(pair))) {
        if (!channel_->is_open()) return Outcome::closed;
        unreported_.fetch_add(1, std::memory_order_relaxed);
        outcome = Outcome::full;
    }
    report_due_drops();
    return outcome;
}

void InboundSender::report_due_drops() noexcept {
    if (unreported_.load(std::memory_order_relaxed) == 0) return;
    std::size_t count = 0;
    {
        std::lock_guard lock(report_mutex_);
        const auto now = Clock::now();
        if (now < next_report_) return;
        // Drops counted after this exchange go into the next report.
        count = unreported_.exchange(0, std::memory_order_relaxed);
        if (count == 0) return;  // another thread reported them meanwhile
        next_report_ = now + interval_;
    }
    log_drops(count);
}

std::shared_ptr<InboundChannel> make_inbound_channel(const boost::asio::any_io_executor& executor) {
    return std::make_shared<InboundChannel>(executor, INBOUND_QUEUE_CAPACITY);
}

extern "C" void tavix_zenoh_on_sample(void* ctx, const std::uint8_t* key, std::size_t key_len,
                                      const tvz_slice* slices, std::size_t slice_count,
                                      std::size_t payload_len) noexcept {
    try {
        auto* context = static_cast<SubscriberContext*>(ctx);
        InboundPair pair{std::string(reinterpret_cast<const char*>(key), key_len), {}};
        if (context->buffers) {
            pair.data = context->buffers->take(payload_len);
        } else {
            pair.data.reserve(payload_len);
        }
        for (std::size_t i = 0; i < slice_count; ++i) {
            pair.data.insert(pair.data.end(), slices[i].ptr, slices[i].ptr + slices[i].len);
        }
        context->inbound->try_send(std::move(pair));  // a full queue reports its drops itself
    } catch (...) {
        // Out of memory for the copy: the sample is lost, Zenoh's thread carries on.
    }
}

extern "C" void tavix_zenoh_on_drop(void* ctx) noexcept {
    std::unique_ptr<SubscriberContext> owned(static_cast<SubscriberContext*>(ctx));
}

}  // namespace networking::data_plane
