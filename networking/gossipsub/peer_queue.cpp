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
    if (kind == FrameKind::control)
        fits = fits && priority_.size() < kMaxQueuedPublishesPerPeer + kMaxQueuedOtherPerPeer;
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

bool PeerQueue::stale(const Entry& e, Instant now, const Config& config) {
    switch (e.kind) {
        case FrameKind::publish:
            return now - e.enqueued > config.publish_queue_duration;
        case FrameKind::forward:
            return now - e.enqueued > config.forward_queue_duration;
        // Gossip lives until the next heartbeat, which says it afresh.
        case FrameKind::gossip:
            return now - e.enqueued >= config.heartbeat_interval;
        case FrameKind::control:
            return false;
    }
    return false;
}

void PeerQueue::forget(const Entry& e) {
    bytes_ -= e.frame->size();
    if (e.kind == FrameKind::publish) --publishes_;
}

Frame PeerQueue::pop(Instant now, const Config& config) {
    for (auto* lane : {&priority_, &other_}) {
        while (!lane->empty()) {
            Entry e = std::move(lane->front());
            lane->pop_front();
            forget(e);
            if (stale(e, now, config)) {
                ++dropped_;
                continue;
            }
            return std::move(e.frame);
        }
    }
    return nullptr;
}

void PeerQueue::expire(Instant now, const Config& config) {
    for (auto* lane : {&priority_, &other_}) {
        lane->erase_if([&](const Entry& e) {
            if (!stale(e, now, config)) return false;
            forget(e);
            ++dropped_;
            return true;
        });
        lane->release_if_empty();
    }
}

std::pair<std::size_t, std::size_t> PeerQueue::drop_oldest(std::size_t bytes) {
    std::size_t frames = 0, freed = 0;
    for (auto* lane : {&other_, &priority_})
        while (freed < bytes && !lane->empty()) {
            const Entry& e = lane->front();
            freed += e.frame->size();
            forget(e);
            lane->pop_front();
            ++frames;
            ++dropped_;
        }
    return {frames, freed};
}

}  // namespace networking::gossipsub
