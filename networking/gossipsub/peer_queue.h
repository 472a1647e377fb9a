#pragma once
// The frames waiting for one peer's outbound stream. Two lanes, drained priority first:
// our own publishes and the mesh control (subscriptions, GRAFT, PRUNE), then forwards
// and gossip. Publishes and everything else are counted apart, and both are bounded by
// a byte total, so a peer that stops reading costs a bounded amount of memory; stale
// publishes and forwards are dropped instead of sent late.

#include "networking/gossipsub/config.h"
#include "networking/gossipsub/message_cache.h"

#include <deque>

namespace networking::gossipsub {

enum class FrameKind { publish, control, forward, gossip };

class PeerQueue {
  public:
    // False (and nothing queued) when the peer's lane or byte budget is full.
    bool push(Frame frame, FrameKind kind, Instant now);
    // The next frame to write, skipping publishes and forwards queued too long ago.
    Frame pop(Instant now, const Config& config);
    bool empty() const { return priority_.empty() && other_.empty(); }
    std::size_t queued_bytes() const { return bytes_; }
    std::size_t dropped() const { return dropped_; }

  private:
    struct Entry {
        Frame frame;
        FrameKind kind;
        Instant enqueued;
    };
    std::deque<Entry> priority_;
    std::deque<Entry> other_;
    std::size_t publishes_ = 0;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace networking::gossipsub
