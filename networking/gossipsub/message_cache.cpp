#include "networking/gossipsub/message_cache.h"

namespace networking::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(history_gossip), windows_(history_length) {}

bool MessageCache::put(const MessageId& id, const std::string& topic, Frame frame) {
    if (!entries_.try_emplace(id, Entry{topic, std::move(frame), {}}).second) return false;
    windows_.front().push_back(id);
    return true;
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
    for (const auto& id : windows_.back()) entries_.erase(id);
    windows_.pop_back();
    windows_.emplace_front();
}

}  // namespace networking::gossipsub
