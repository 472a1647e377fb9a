#pragma once
// Recent messages by id, in heartbeat windows: the newest `history_gossip` windows are
// offered to non-mesh peers in IHAVE, all `history_length` windows answer IWANT. Each
// entry keeps its encoded frame, so answering costs no re-encoding. The cache holds at
// most kMaxMessageCacheBytes (frames plus a fixed charge per entry); past it the oldest
// entries are forgotten early, which only means a late IWANT for them goes unanswered.

#include "networking/crypto/peer_id.h"
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/rpc.h"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace networking::gossipsub {

using Frame = std::shared_ptr<const Bytes>;

class MessageCache {
  public:
    MessageCache(std::size_t history_length, std::size_t history_gossip);

    // False when the id is already cached.
    bool put(const MessageId& id, const std::string& topic, Frame frame);
    bool contains(const MessageId& id) const { return entries_.contains(id); }
    // The frame for an IWANT from `peer`, or null when unknown or when that peer already
    // asked `max_transmissions` times (a peer re-asking in a loop gets nothing more).
    Frame get_for_peer(const MessageId& id, const crypto::PeerId& peer,
                       std::size_t max_transmissions);
    // Ids of `topic` in the gossip windows.
    std::vector<MessageId> gossip_ids(const std::string& topic) const;
    // Starts a new window and drops the oldest.
    void shift();
    std::size_t size() const { return entries_.size(); }
    // What the entries are charged against the byte cap.
    std::size_t bytes() const { return bytes_; }

  private:
    struct Entry {
        std::string topic;
        Frame frame;
        std::unordered_map<crypto::PeerId, std::size_t> iwant_counts;
    };
    static std::size_t charge(const MessageId& id, const Entry& e) {
        return e.frame->size() + id.size() + e.topic.size() + kMessageCacheEntryOverhead;
    }
    void evict_oldest();

    std::size_t history_gossip_;
    std::unordered_map<MessageId, Entry> entries_;
    std::deque<std::deque<MessageId>> windows_;  // front = newest, each oldest first
    std::size_t bytes_ = 0;
};

}  // namespace networking::gossipsub
