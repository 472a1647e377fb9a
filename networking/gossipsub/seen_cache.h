#pragma once
// Ids of messages already seen, each kept for a fixed time so that copies arriving over
// other mesh links are dropped. Bounded: at kMaxSeenEntries the oldest id goes early.

#include "networking/gossipsub/config.h"
#include "networking/gossipsub/rpc.h"

#include <deque>
#include <unordered_set>
#include <utility>

namespace networking::gossipsub {

class SeenCache {
  public:
    SeenCache(Duration ttl, std::size_t capacity) : ttl_(ttl), capacity_(capacity) {}

    // True when `id` was not present (it is then remembered from `now`).
    bool insert(const MessageId& id, Instant now) {
        prune(now);
        if (ids_.contains(id)) return false;
        if (order_.size() >= capacity_) {
            ids_.erase(order_.front().second);
            order_.pop_front();
        }
        ids_.insert(id);
        order_.emplace_back(now, id);
        return true;
    }
    bool contains(const MessageId& id) const { return ids_.contains(id); }
    // Forgets ids older than the time-to-live; entries are in insertion (= time) order.
    void prune(Instant now) {
        while (!order_.empty() && order_.front().first + ttl_ <= now) {
            ids_.erase(order_.front().second);
            order_.pop_front();
        }
    }
    std::size_t size() const { return ids_.size(); }

  private:
    Duration ttl_;
    std::size_t capacity_;
    std::unordered_set<MessageId> ids_;
    std::deque<std::pair<Instant, MessageId>> order_;
};

}  // namespace networking::gossipsub
