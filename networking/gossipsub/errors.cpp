#include "networking/gossipsub/errors.h"

namespace networking::gossipsub {

std::string PublishError::display() const {
    switch (kind) {
        case Kind::Duplicate:
            return "Duplicate";
        case Kind::SigningError:
            return "SigningError(" + detail + ")";
        case Kind::InsufficientPeers:
            return "InsufficientPeers";
        case Kind::MessageTooLarge:
            return "MessageTooLarge";
        case Kind::TransformFailed:
            return "TransformFailed(" + detail + ")";
        case Kind::AllQueuesFull:
            return "AllQueuesFull(" + std::to_string(peers_tried) + ")";
    }
    return "Unknown";
}

std::string SubscriptionError::display() const {
    if (kind == Kind::NotAllowed) return "NotAllowed";
    return "PublishError(" + publish_error.display() + ")";
}

}  // namespace networking::gossipsub
