#pragma once
// The gossipsub RPC as plain values (proto2 schema; field numbers in rpc_codec.cpp).
// Optional scalar and bytes fields keep their presence, because a message's signature
// covers exactly the fields that were present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace networking::gossipsub {

using Bytes = std::vector<std::uint8_t>;
using MessageId = std::string;  // opaque bytes; ours happen to be text

struct SubOpts {
    std::optional<bool> subscribe;
    std::optional<std::string> topic_id;
    bool operator==(const SubOpts&) const = default;
};

struct Message {
    std::optional<Bytes> from;  // binary PeerId of the author
    std::optional<Bytes> data;
    std::optional<Bytes> seqno;  // 8 bytes, big-endian
    std::string topic;           // required in the schema: always encoded
    std::optional<Bytes> signature;
    std::optional<Bytes> key;  // protobuf public key, only when `from` does not inline it
    // Set by our own reader once the signature is verified; never decoded from the wire.
    bool signature_checked = false;
    bool operator==(const Message&) const = default;
};

struct ControlIHave {
    std::optional<std::string> topic_id;
    std::vector<MessageId> message_ids;
    bool operator==(const ControlIHave&) const = default;
};

struct ControlIWant {
    std::vector<MessageId> message_ids;
    bool operator==(const ControlIWant&) const = default;
};

struct ControlGraft {
    std::optional<std::string> topic_id;
    bool operator==(const ControlGraft&) const = default;
};

struct PeerInfo {
    std::optional<Bytes> peer_id;
    std::optional<Bytes> signed_peer_record;
    bool operator==(const PeerInfo&) const = default;
};

struct ControlPrune {
    std::optional<std::string> topic_id;
    std::vector<PeerInfo> peers;
    std::optional<std::uint64_t> backoff;  // seconds
    bool operator==(const ControlPrune&) const = default;
};

struct ControlIDontWant {
    std::vector<MessageId> message_ids;
    bool operator==(const ControlIDontWant&) const = default;
};

struct ControlMessage {
    std::vector<ControlIHave> ihave;
    std::vector<ControlIWant> iwant;
    std::vector<ControlGraft> graft;
    std::vector<ControlPrune> prune;
    std::vector<ControlIDontWant> idontwant;
    bool empty() const {
        return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() &&
               idontwant.empty();
    }
    bool operator==(const ControlMessage&) const = default;
};

struct Rpc {
    std::vector<SubOpts> subscriptions;
    std::vector<Message> publish;
    std::optional<ControlMessage> control;
    bool operator==(const Rpc&) const = default;
};

}  // namespace networking::gossipsub
