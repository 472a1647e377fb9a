#include "networking/data_plane/inbound_queue.h"

#include "networking/util/log.h"
#include "networking/util/log_targets.h"

namespace networking::data_plane {

namespace {
constexpr std::string_view kLogTarget = log_targets::kZenohSession;
}  // namespace

InboundSender::Outcome InboundSender::try_send(InboundPair pair) {
    if (channel_->try_send(boost::system::error_code{}, std::move(pair))) return Outcome::queued;
    return channel_->is_open() ? Outcome::full : Outcome::closed;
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
        if (context->inbound->try_send(std::move(pair)) == InboundSender::Outcome::full) {
            log::warn(kLogTarget, "zenoh data-plane inbound buffer full; dropping a chunk");
        }
    } catch (...) {
        // Out of memory for the copy: the sample is lost, Zenoh's thread carries on.
    }
}

extern "C" void tavix_zenoh_on_drop(void* ctx) noexcept {
    std::unique_ptr<SubscriberContext> owned(static_cast<SubscriberContext*>(ctx));
}

}  // namespace networking::data_plane
