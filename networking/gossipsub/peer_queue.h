#pragma once
// The frames waiting for one peer's outbound stream. Two lanes, drained priority first:
// our own publishes and the mesh control (subscriptions, GRAFT, PRUNE), then forwards
// and gossip. Publishes and everything else are counted apart, and both are bounded by
// a byte total, so a peer that stops reading costs a bounded amount of memory; stale
// publishes and forwards are dropped instead of sent late, and gossip (IHAVE, IWANT,
// IDONTWANT) lives one heartbeat: by then the next heartbeat has said it afresh.

#include "networking/gossipsub/config.h"
#include "networking/gossipsub/message_cache.h"
#include "networking/util/lazy_deque.h"

#include <utility>

namespace networking::gossipsub {

enum class FrameKind { publish, control, forward, gossip };

class PeerQueue {
  public:
    // False (and nothing queued) when the peer's lane or byte budget is full.
    bool push(Frame frame, FrameKind kind, Instant now);
    // The next frame to write, skipping publishes, forwards and gossip queued too long ago.
    Frame pop(Instant now, const Config& config);
    // Drops every frame pop() would skip as stale (the heartbeat calls it, so a peer that
    // never reads does not keep them), and the lanes' memory once they are empty.
    void expire(Instant now, const Config& config);
    // Drops the oldest frames, other lane first, until at least `bytes` are freed or the
    // queue is empty: how many frames and bytes went.
    std::pair<std::size_t, std::size_t> drop_oldest(std::size_t bytes);
    bool empty() const { return priority_.empty() && other_.empty(); }
    std::size_t queued_bytes() const { return bytes_; }
    std::size_t queued_frames() const { return priority_.size() + other_.size(); }
    std::size_t dropped() const { return dropped_; }

  private:
    struct Entry {
        Frame frame;
        FrameKind kind;
        Instant enqueued;
    };
    static bool stale(const Entry& e, Instant now, const Config& config);
    void forget(const Entry& e);

    // Made at the first frame and dropped by the heartbeat's expire() once empty: an idle
    // peer holds no queue memory.
    util::LazyDeque<Entry> priority_;
    util::LazyDeque<Entry> other_;
    std::size_t publishes_ = 0;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace networking::gossipsub
