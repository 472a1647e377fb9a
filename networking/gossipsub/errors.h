#pragma once
// Why a publish or a subscription was refused. The display texts are the variant name
// followed by its contents in debug form, as the other gossipsub implementations print
// them and as callers (and the Python layer) show them.

#include <cstddef>
#include <string>
#include <variant>

namespace networking::gossipsub {

struct PublishError {
    enum class Kind {
        Duplicate,          // the message id is already in the seen cache
        SigningError,       // signing the message failed
        InsufficientPeers,  // no connected peer is subscribed to the topic
        MessageTooLarge,    // the encoded message exceeds the maximum transmit size
        TransformFailed,    // the outbound data transform failed
        AllQueuesFull,      // every recipient's send queue refused it
    };
    Kind kind{};
    std::size_t peers_tried = 0;  // AllQueuesFull only
    std::string detail;           // SigningError and TransformFailed only, already in debug form

    static PublishError duplicate() { return {Kind::Duplicate}; }
    static PublishError insufficient_peers() { return {Kind::InsufficientPeers}; }
    static PublishError message_too_large() { return {Kind::MessageTooLarge}; }
    static PublishError all_queues_full(std::size_t n) { return {Kind::AllQueuesFull, n}; }

    // "Duplicate", "InsufficientPeers", "MessageTooLarge", "AllQueuesFull(3)", ...
    std::string display() const;
    bool operator==(const PublishError&) const = default;
};

struct SubscriptionError {
    enum class Kind { PublishError, NotAllowed };
    Kind kind{};
    PublishError publish_error{};  // PublishError only

    // "PublishError(Duplicate)" or "NotAllowed".
    std::string display() const;
    bool operator==(const SubscriptionError&) const = default;
};

}  // namespace networking::gossipsub
