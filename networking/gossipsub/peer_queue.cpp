#include "networking/gossipsub/peer_queue.h"

#include "networking/gossipsub/limits.h"

namespace networking::gossipsub {

bool PeerQueue::push(Frame frame, FrameKind kind, Instant now) {
    const std::size_t size = frame->size();
    const bool priority = kind == FrameKind::publish || kind == FrameKind::control;
    bool fits = bytes_ + size <= kMaxQueuedBytesPerPeer;
    if (kind == FrameKind::publish) fits = fits && publishes_ < kMaxQueuedPublishesPerPeer;
    // Control frames are small and rare (one per subscription change or mesh change),
    // but still share the count so that a peer that never reads cannot grow the lane.
    if (kind == FrameKind::control) fits = fits && priority_.size() < kMaxQueuedPublishesPerPeer + kMaxQueuedOtherPerPeer;
    if (!priority) fits = fits && other_.size() < kMaxQueuedOtherPerPeer;
    if (!fits) {
        ++dropped_;
        return false;
    }
    bytes_ += size;
    if (kind == FrameKind::publish) ++publishes_;
    (priority ? priority_ : other_).push_back(Entry{std::move(frame), kind, now});
    return true;
}

Frame PeerQueue::pop(Instant now, const Config& config) {
    for (auto* lane : {&priority_, &other_}) {
        while (!lane->empty()) {
            Entry e = std::move(lane->front());
            lane->pop_front();
            bytes_ -= e.frame->size();
            if (e.kind == FrameKind::publish) --publishes_;
            const bool stale = (e.kind == FrameKind::publish && now - e.enqueued > config.publish_queue_duration) ||
                               (e.kind == FrameKind::forward && now - e.enqueued > config.forward_queue_duration);
            if (stale) {
                ++dropped_;
                continue;
            }
            return std::move(e.frame);
        }
    }
    return nullptr;
}

}  // namespace networking::gossipsub
