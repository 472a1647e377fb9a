#include "networking/gossipsub/rpc_codec.h"

#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/protobuf_wire.h"
#include "networking/multiaddr/varint.h"

namespace networking::gossipsub {

namespace pb = protobuf;
using pb::WireType;

namespace {

// Field numbers of the schema.
namespace rpc_f {
constexpr std::uint32_t subscriptions = 1, publish = 2, control = 3;
}
namespace sub_f {
constexpr std::uint32_t subscribe = 1, topic_id = 2;
}
namespace msg_f {
constexpr std::uint32_t from = 1, data = 2, seqno = 3, topic = 4, signature = 5, key = 6;
}
namespace ctl_f {
constexpr std::uint32_t ihave = 1, iwant = 2, graft = 3, prune = 4, idontwant = 5;
}
namespace ihave_f {
constexpr std::uint32_t topic_id = 1, message_ids = 2;
}
namespace ids_f {
constexpr std::uint32_t message_ids = 1;
}  // namespace ids_f
namespace graft_f {
constexpr std::uint32_t topic_id = 1;
}
namespace prune_f {
constexpr std::uint32_t topic_id = 1, peers = 2, backoff = 3;
}
namespace peer_f {
constexpr std::uint32_t peer_id = 1, signed_peer_record = 2;
}

// Bytes a peer sent that are no valid RPC.
std::unexpected<Error> malformed(std::string message) {
    return fail(ErrorKind::protocol, std::move(message));
}

// Counts shared by every nested level of one RPC.
struct Budget {
    std::size_t subscriptions = 0, messages = 0, control_entries = 0, message_ids = 0,
                peer_infos = 0;
};

std::string as_string(std::span<const std::uint8_t> b) {
    return std::string(b.begin(), b.end());
}
Bytes as_bytes(std::span<const std::uint8_t> b) {
    return Bytes(b.begin(), b.end());
}

Result<void> expect_type(const pb::Field& f, WireType t) {
    if (f.type != t) return malformed("unexpected wire type for a known gossipsub field");
    return {};
}

// Runs `on_field` over every field of `in`; unknown numbers are the callback's to skip.
template <typename F>
Result<void> for_each_field(std::span<const std::uint8_t> in, F&& on_field) {
    pb::Reader r(in);
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(f.error());
        if (auto ok = on_field(*f); !ok) return ok;
    }
    return {};
}

Result<void> take_message_id(const pb::Field& f, std::vector<MessageId>& ids, Budget& budget) {
    if (auto ok = expect_type(f, WireType::length_delimited); !ok) return ok;
    if (++budget.message_ids > kMaxMessageIdsPerRpc)
        return malformed("too many message ids in one RPC");
    ids.push_back(as_string(f.bytes));
    return {};
}

Result<Message> decode_message(std::span<const std::uint8_t> in) {
    Message m;
    auto ok = for_each_field(in, [&](const pb::Field& f) -> Result<void> {
        auto bytes_field = [&](std::optional<Bytes>& slot) -> Result<void> {
            if (auto t = expect_type(f, WireType::length_delimited); !t) return t;
            slot = as_bytes(f.bytes);
            return {};
        };
        switch (f.number) {
            case msg_f::from:
                return bytes_field(m.from);
            case msg_f::data:
                return bytes_field(m.data);
            case msg_f::seqno:
                return bytes_field(m.seqno);
            case msg_f::topic:
                if (auto t = expect_type(f, WireType::length_delimited); !t) return t;
                m.topic = as_string(f.bytes);
                return {};
            case msg_f::signature:
                return bytes_field(m.signature);
            case msg_f::key:
                return bytes_field(m.key);
            default:
                return {};
        }
    });
    if (!ok) return std::unexpected(ok.error());
    return m;
}

Result<SubOpts> decode_subopts(std::span<const std::uint8_t> in) {
    SubOpts s;
    auto ok = for_each_field(in, [&](const pb::Field& f) -> Result<void> {
        if (f.number == sub_f::subscribe) {
            if (auto t = expect_type(f, WireType::varint); !t) return t;
            s.subscribe = f.varint != 0;
        } else if (f.number == sub_f::topic_id) {
            if (auto t = expect_type(f, WireType::length_delimited); !t) return t;
            s.topic_id = as_string(f.bytes);
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return s;
}

Result<void> decode_optional_topic(const pb::Field& f, std::optional<std::string>& slot) {
    if (auto t = expect_type(f, WireType::length_delimited); !t) return t;
    slot = as_string(f.bytes);
    return {};
}

Result<ControlMessage> decode_control(std::span<const std::uint8_t> in, Budget& budget) {
    ControlMessage c;
    auto ok = for_each_field(in, [&](const pb::Field& f) -> Result<void> {
        if (f.number < ctl_f::ihave || f.number > ctl_f::idontwant) return {};
        if (auto t = expect_type(f, WireType::length_delimited); !t) return t;
        if (++budget.control_entries > kMaxControlEntriesPerRpc)
            return malformed("too many control entries in one RPC");
        switch (f.number) {
            case ctl_f::ihave: {
                ControlIHave& e = c.ihave.emplace_back();
                return for_each_field(f.bytes, [&](const pb::Field& g) -> Result<void> {
                    if (g.number == ihave_f::topic_id) return decode_optional_topic(g, e.topic_id);
                    if (g.number == ihave_f::message_ids)
                        return take_message_id(g, e.message_ids, budget);
                    return {};
                });
            }
            case ctl_f::iwant:
            case ctl_f::idontwant: {
                auto& ids = f.number == ctl_f::iwant ? c.iwant.emplace_back().message_ids
                                                     : c.idontwant.emplace_back().message_ids;
                return for_each_field(f.bytes, [&](const pb::Field& g) -> Result<void> {
                    if (g.number == ids_f::message_ids) return take_message_id(g, ids, budget);
                    return {};
                });
            }
            case ctl_f::graft: {
                ControlGraft& e = c.graft.emplace_back();
                return for_each_field(f.bytes, [&](const pb::Field& g) -> Result<void> {
                    if (g.number == graft_f::topic_id) return decode_optional_topic(g, e.topic_id);
                    return {};
                });
            }
            default: {  // prune
                ControlPrune& e = c.prune.emplace_back();
                return for_each_field(f.bytes, [&](const pb::Field& g) -> Result<void> {
                    if (g.number == prune_f::topic_id) return decode_optional_topic(g, e.topic_id);
                    if (g.number == prune_f::backoff) {
                        if (auto t = expect_type(g, WireType::varint); !t) return t;
                        e.backoff = g.varint;
                        return {};
                    }
                    if (g.number != prune_f::peers) return {};
                    if (auto t = expect_type(g, WireType::length_delimited); !t) return t;
                    if (++budget.peer_infos > kMaxPeerInfosPerRpc)
                        return malformed("too many peer records in one RPC");
                    PeerInfo& p = e.peers.emplace_back();
                    return for_each_field(g.bytes, [&](const pb::Field& h) -> Result<void> {
                        auto* slot = h.number == peer_f::peer_id ? &p.peer_id
                                     : h.number == peer_f::signed_peer_record
                                         ? &p.signed_peer_record
                                         : nullptr;
                        if (slot == nullptr) return {};
                        if (auto t = expect_type(h, WireType::length_delimited); !t) return t;
                        *slot = as_bytes(h.bytes);
                        return {};
                    });
                });
            }
        }
    });
    if (!ok) return std::unexpected(ok.error());
    return c;
}

void append_opt_bytes(Bytes& out, std::uint32_t field, const std::optional<Bytes>& v) {
    if (v) pb::append_bytes_field(out, field, *v);
}
void append_opt_string(Bytes& out, std::uint32_t field, const std::optional<std::string>& v) {
    if (v) pb::append_string_field(out, field, *v);
}
void append_message(Bytes& out, const Bytes& encoded_nested, std::uint32_t field) {
    pb::append_bytes_field(out, field, encoded_nested);
}

// The fields a signature covers, in number order.
void encode_signed_fields_into(Bytes& out, const Message& m) {
    append_opt_bytes(out, msg_f::from, m.from);
    append_opt_bytes(out, msg_f::data, m.data);
    append_opt_bytes(out, msg_f::seqno, m.seqno);
    pb::append_string_field(out, msg_f::topic, m.topic);
}

void encode_message_into(Bytes& out, const Message& m) {
    encode_signed_fields_into(out, m);
    append_opt_bytes(out, msg_f::signature, m.signature);
    append_opt_bytes(out, msg_f::key, m.key);
}

Bytes encode_ids(std::uint32_t field, const std::vector<MessageId>& ids) {
    Bytes out;
    for (const auto& id : ids) pb::append_string_field(out, field, id);
    return out;
}

Bytes encode_control(const ControlMessage& c) {
    Bytes out;
    for (const auto& e : c.ihave) {
        Bytes inner;
        append_opt_string(inner, ihave_f::topic_id, e.topic_id);
        for (const auto& id : e.message_ids)
            pb::append_string_field(inner, ihave_f::message_ids, id);
        append_message(out, inner, ctl_f::ihave);
    }
    for (const auto& e : c.iwant)
        append_message(out, encode_ids(ids_f::message_ids, e.message_ids), ctl_f::iwant);
    for (const auto& e : c.graft) {
        Bytes inner;
        append_opt_string(inner, graft_f::topic_id, e.topic_id);
        append_message(out, inner, ctl_f::graft);
    }
    for (const auto& e : c.prune) {
        Bytes inner;
        append_opt_string(inner, prune_f::topic_id, e.topic_id);
        for (const auto& p : e.peers) {
            Bytes peer;
            append_opt_bytes(peer, peer_f::peer_id, p.peer_id);
            append_opt_bytes(peer, peer_f::signed_peer_record, p.signed_peer_record);
            append_message(inner, peer, prune_f::peers);
        }
        if (e.backoff) pb::append_varint_field(inner, prune_f::backoff, *e.backoff);
        append_message(out, inner, ctl_f::prune);
    }
    for (const auto& e : c.idontwant)
        append_message(out, encode_ids(ids_f::message_ids, e.message_ids), ctl_f::idontwant);
    return out;
}

std::size_t opt_size(const std::optional<Bytes>& v) {
    return v ? pb::delimited_size(v->size()) : 0;
}

}  // namespace

Result<Rpc> decode_rpc(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxTransmitSize) return malformed("RPC exceeds the maximum transmit size");
    Rpc rpc;
    Budget budget;
    auto ok = for_each_field(bytes, [&](const pb::Field& f) -> Result<void> {
        if (f.number < rpc_f::subscriptions || f.number > rpc_f::control) return {};
        if (auto t = expect_type(f, WireType::length_delimited); !t) return t;
        if (f.number == rpc_f::subscriptions) {
            if (++budget.subscriptions > kMaxSubscriptionsPerRpc)
                return malformed("too many subscriptions in one RPC");
            auto s = decode_subopts(f.bytes);
            if (!s) return std::unexpected(s.error());
            rpc.subscriptions.push_back(std::move(*s));
        } else if (f.number == rpc_f::publish) {
            if (++budget.messages > kMaxMessagesPerRpc)
                return malformed("too many messages in one RPC");
            auto m = decode_message(f.bytes);
            if (!m) return std::unexpected(m.error());
            rpc.publish.push_back(std::move(*m));
        } else {
            // A repeated embedded message merges; the counts carry over in the budget.
            auto c = decode_control(f.bytes, budget);
            if (!c) return std::unexpected(c.error());
            if (!rpc.control) {
                rpc.control = std::move(*c);
            } else {
                auto append = [](auto& to, auto& from) {
                    for (auto& x : from) to.push_back(std::move(x));
                };
                append(rpc.control->ihave, c->ihave);
                append(rpc.control->iwant, c->iwant);
                append(rpc.control->graft, c->graft);
                append(rpc.control->prune, c->prune);
                append(rpc.control->idontwant, c->idontwant);
            }
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return rpc;
}

std::size_t encoded_message_size(const Message& m) {
    return opt_size(m.from) + opt_size(m.data) + opt_size(m.seqno) +
           pb::delimited_size(m.topic.size()) + opt_size(m.signature) + opt_size(m.key);
}

std::size_t encoded_publish_rpc_size(const Message& m) {
    return pb::delimited_size(encoded_message_size(m));
}

Bytes encode_signable(std::string_view prefix, const Message& m) {
    Bytes out;
    out.reserve(prefix.size() + opt_size(m.from) + opt_size(m.data) + opt_size(m.seqno) +
                pb::delimited_size(m.topic.size()));
    out.insert(out.end(), prefix.begin(), prefix.end());
    encode_signed_fields_into(out, m);
    return out;
}

Bytes encode_message(const Message& m) {
    Bytes out;
    out.reserve(encoded_message_size(m));
    encode_message_into(out, m);
    return out;
}

namespace {
void encode_rpc_into(Bytes& out, const Rpc& rpc) {
    for (const auto& s : rpc.subscriptions) {
        Bytes inner;
        if (s.subscribe) pb::append_varint_field(inner, sub_f::subscribe, *s.subscribe ? 1 : 0);
        append_opt_string(inner, sub_f::topic_id, s.topic_id);
        append_message(out, inner, rpc_f::subscriptions);
    }
    for (const auto& m : rpc.publish) {
        pb::append_tag(out, rpc_f::publish, WireType::length_delimited);
        pb::append_varint(out, encoded_message_size(m));
        encode_message_into(out, m);
    }
    if (rpc.control) append_message(out, encode_control(*rpc.control), rpc_f::control);
}

std::size_t publish_bytes(const Rpc& rpc) {
    std::size_t n = 0;
    for (const auto& m : rpc.publish) n += pb::delimited_size(encoded_message_size(m));
    return n;
}
}  // namespace

Bytes encode_rpc(const Rpc& rpc) {
    Bytes out;
    out.reserve(publish_bytes(rpc) + 64);
    encode_rpc_into(out, rpc);
    return out;
}

Bytes encode_frame(const Rpc& rpc) {
    if (rpc.subscriptions.empty() && !rpc.control) {
        // Only messages: the body's length is known before encoding, so the prefix goes
        // first and a megabyte payload is written once, never moved up behind it.
        const std::size_t body = publish_bytes(rpc);
        Bytes out;
        out.reserve(pb::varint_size(body) + body);
        multiaddr::append_varint(out, body);
        encode_rpc_into(out, rpc);
        return out;
    }
    // Control and subscriptions are small: encode, then put the prefix in front.
    Bytes out = encode_rpc(rpc);
    Bytes prefix;
    multiaddr::append_varint(prefix, out.size());
    out.insert(out.begin(), prefix.begin(), prefix.end());
    return out;
}

FrameHeader decode_frame_header(std::span<const std::uint8_t> in, std::size_t max_length) {
    auto v = multiaddr::decode_varint(in);
    switch (v.status) {
        case multiaddr::VarintStatus::incomplete:
            return {FrameStatus::incomplete};
        case multiaddr::VarintStatus::invalid:
            return {FrameStatus::invalid};
        case multiaddr::VarintStatus::ok:
            break;
    }
    if (v.decoded.value > max_length) return {FrameStatus::too_large, 0, v.decoded.length};
    return {FrameStatus::ok, static_cast<std::size_t>(v.decoded.value), v.decoded.length};
}

}  // namespace networking::gossipsub
