#pragma once
// Signature checks made where a connection's RPCs are decoded, on that connection's
// thread, before the RPC reaches the router. On a runtime with several threads the
// costliest step of receiving (an Ed25519 verification, about 50 µs) then runs beside the
// routing of earlier messages instead of inside it. The router skips the check for a
// message marked here and checks every other message itself, within its budget.
//
// What it may cost is bounded: only messages on topics we subscribe to are checked (the
// router drops the others unchecked), a copy of a message another reader has already
// checked is not checked again, at most kMaxReaderChecksPerRpc are checked per RPC, a
// stream stops being checked here at its first invalid signature (the router then checks
// and penalises within its budget), and a reader is never more than a full inbox ahead of
// the router.

#include "networking/gossipsub/rpc.h"
#include "networking/gossipsub/signing.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

namespace networking::gossipsub {

// Shared by every reader of one overlay; thread-safe.
class CheckedMessages {
  public:
    // Ids of recently checked messages kept to spot copies; the oldest goes first.
    static constexpr std::size_t kRememberedIds = 4096;

    void subscribed(const std::string& topic);
    void unsubscribed(const std::string& topic);
    bool wanted(const std::string& topic) const;

    // True when `id` was not there yet (it is now).
    bool claim(const MessageId& id);

  private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> topics_;
    std::unordered_set<MessageId> ids_;
    std::deque<MessageId> order_;
};

// One per inbound stream, used by its reader only.
class PreVerifier {
  public:
    explicit PreVerifier(std::shared_ptr<CheckedMessages> shared) : shared_(std::move(shared)) {}

    // Checks the signatures of the messages in `rpc` it should and marks the valid ones.
    void check(Rpc& rpc);
    bool gave_up() const { return gave_up_; }

  private:
    std::shared_ptr<CheckedMessages> shared_;
    MessageIdNamer names_;
    bool gave_up_ = false;  // an invalid signature came: the router checks this stream's
};

}  // namespace networking::gossipsub
