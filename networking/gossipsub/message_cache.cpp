#include "networking/gossipsub/message_cache.h"

namespace networking::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(history_gossip), windows_(history_length) {}

bool MessageCache::put(const MessageId& id, const std::string& topic, Frame frame) {
    auto [it, fresh] = entries_.try_emplace(id, Entry{topic, std::move(frame), {}});
    if (!fresh) return false;
    bytes_ += charge(id, it->second);
    windows_.front().push_back(id);
    while (bytes_ > kMaxMessageCacheBytes) evict_oldest();
    return true;
}

void MessageCache::evict_oldest() {
    // The oldest window that still holds an id; the newest entry is never the victim
    // unless it alone is over the cap.
    for (auto w = windows_.rbegin(); w != windows_.rend(); ++w) {
        if (w->empty()) continue;
        auto it = entries_.find(w->front());
        if (it != entries_.end()) {
            bytes_ -= charge(it->first, it->second);
            entries_.erase(it);
        }
        w->pop_front();
        return;
    }
}

Frame MessageCache::get_for_peer(const MessageId& id, const crypto::PeerId& peer,
                                 std::size_t max_transmissions) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto& count = it->second.iwant_counts[peer];
    if (count >= max_transmissions) return nullptr;
    ++count;
    return it->second.frame;
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
    std::vector<MessageId> out;
    for (std::size_t w = 0; w < history_gossip_ && w < windows_.size(); ++w)
        for (const auto& id : windows_[w]) {
            auto it = entries_.find(id);
            if (it != entries_.end() && it->second.topic == topic) out.push_back(id);
        }
    return out;
}

void MessageCache::shift() {
    for (const auto& id : windows_.back())
        if (auto it = entries_.find(id); it != entries_.end()) {
            bytes_ -= charge(id, it->second);
            entries_.erase(it);
        }
    windows_.pop_back();
    windows_.emplace_front();
}

}  // namespace networking::gossipsub
