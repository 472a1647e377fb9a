#include "networking/gossipsub/pre_verify.h"

#include "networking/gossipsub/limits.h"

namespace networking::gossipsub {

void CheckedMessages::subscribed(const std::string& topic) {
    std::lock_guard lock(mutex_);
    topics_.insert(topic);
}

void CheckedMessages::unsubscribed(const std::string& topic) {
    std::lock_guard lock(mutex_);
    topics_.erase(topic);
}

bool CheckedMessages::wanted(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    return topics_.contains(topic);
}

bool CheckedMessages::claim(const MessageId& id) {
    std::lock_guard lock(mutex_);
    if (!ids_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > kRememberedIds) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

void PreVerifier::check(Rpc& rpc) {
    std::size_t checks = 0;
    for (auto& m : rpc.publish) {
        if (gave_up_ || checks == kMaxReaderChecksPerRpc) return;
        if (!shared_->wanted(m.topic)) continue;
        auto claimed = claimed_source(m);
        if (!claimed) continue;  // malformed: the router drops it with the reason
        // A copy of one another stream brought is left to the router, which has most
        // likely seen it by now and drops it unchecked. The id is taken before the check
        // so that two readers never check the same message; when the check fails, the
        // router checks the genuine copy itself.
        if (!shared_->claim(names_(claimed->author, claimed->seqno))) continue;
        ++checks;
        if (!validate_strict(m)) {
            gave_up_ = true;
            return;
        }
        m.signature_checked = true;
    }
}

}  // namespace networking::gossipsub
