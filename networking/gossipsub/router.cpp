// Router: peers, application commands and received messages. Control messages and the
// heartbeat live in router_control.cpp.
#include "networking/gossipsub/router.h"

#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/rpc_codec.h"
#include "networking/gossipsub/signing.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

namespace networking::gossipsub {

namespace {
Frame make_frame(const Rpc& rpc) {
    return std::make_shared<const Bytes>(encode_frame(rpc));
}
}  // namespace

Router::Router(crypto::Ed25519Keypair key, Config config, std::uint64_t first_seqno,
               std::uint64_t rng_seed)
    : key_(std::move(key)),
      local_peer_(crypto::PeerId::from_public_key(key_.public_key())),
      config_(std::move(config)),
      seqno_(first_seqno),
      rng_(rng_seed),
      mcache_(config_.history_length, config_.history_gossip),
      seen_(config_.duplicate_cache_time, kMaxSeenEntries) {}

void Router::add_peer(const crypto::PeerId& peer, bool outbound, Instant now) {
    auto [it, fresh] = peers_.try_emplace(peer);
    if (!fresh) return;
    it->second.outbound = outbound;
    announce_subscriptions(peer, now);
}

void Router::announce_subscriptions(const crypto::PeerId& peer, Instant now) {
    if (mesh_.empty() || !peers_.contains(peer)) return;
    Rpc rpc;
    for (const auto& [topic, _] : mesh_) rpc.subscriptions.push_back(SubOpts{true, topic});
    enqueue(peer, make_frame(rpc), FrameKind::control, now);
}

void Router::set_peer_protocol(const crypto::PeerId& peer, ProtocolVersion version) {
    if (auto it = peers_.find(peer); it != peers_.end()) it->second.version = version;
}

void Router::remove_peer(const crypto::PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    for (const auto& topic : it->second.topics) {
        if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
            tp->second.erase(peer);
            if (tp->second.empty()) topic_peers_.erase(tp);
        }
    }
    for (auto& [_, mesh] : mesh_) mesh.erase(peer);
    for (auto& [_, fanout] : fanout_) fanout.erase(peer);
    peers_with_output_.erase(peer);
    peers_to_cut_.erase(peer);
    queued_bytes_ -= it->second.queue.queued_bytes();
    peers_.erase(it);
}

bool Router::enqueue(const crypto::PeerId& peer, Frame frame, FrameKind kind, Instant now) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return false;
    const std::size_t size = frame->size();
    if (queued_bytes_ + size > kMaxQueuedBytesPerOverlay) make_room(size);
    if (!it->second.queue.push(std::move(frame), kind, now)) {
        log::debug(log_targets::kGossipsubBehaviour, "send queue of {} is full; frame dropped",
                   peer.to_base58());
        return false;
    }
    queued_bytes_ += size;
    peers_with_output_.insert(peer);
    return true;
}

void Router::make_room(std::size_t incoming) {
    // Rare: only when peers stop reading. A scan over the peers finds the largest queue.
    while (queued_bytes_ + incoming > kMaxQueuedBytesPerOverlay) {
        PeerQueue* largest = nullptr;
        for (auto& [_, p] : peers_)
            if (!largest || p.queue.queued_bytes() > largest->queued_bytes()) largest = &p.queue;
        if (!largest || largest->queued_bytes() == 0) return;
        const std::size_t need = queued_bytes_ + incoming - kMaxQueuedBytesPerOverlay;
        const auto [frames, bytes] = largest->drop_oldest(need);
        queued_bytes_ -= bytes;
        stats_.evicted_frames += frames;
    }
}

void Router::send_control(const crypto::PeerId& peer, ControlMessage control, Instant now) {
    Rpc rpc;
    const bool mesh_change = !control.graft.empty() || !control.prune.empty();
    rpc.control = std::move(control);
    enqueue(peer, make_frame(rpc), mesh_change ? FrameKind::control : FrameKind::gossip, now);
}

void Router::send_graft(const crypto::PeerId& peer, const std::string& topic, Instant now) {
    ControlMessage c;
    c.graft.push_back(ControlGraft{topic});
    send_control(peer, std::move(c), now);
}

void Router::send_prune(const crypto::PeerId& peer, const std::string& topic, Duration backoff,
                        Instant now) {
    ControlPrune prune{topic, {}, std::nullopt};
    auto it = peers_.find(peer);
    // Backoff is a 1.1 addition; 1.0 peers get the bare PRUNE.
    if (it != peers_.end() && it->second.version != ProtocolVersion::v1_0)
        prune.backoff = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    ControlMessage c;
    c.prune.push_back(std::move(prune));
    send_control(peer, std::move(c), now);
}

std::expected<bool, SubscriptionError> Router::subscribe(const std::string& topic, Instant now) {
    if (mesh_.contains(topic)) return false;
    Rpc announce;
    announce.subscriptions.push_back(SubOpts{true, topic});
    const Frame frame = make_frame(announce);
    for (const auto& [peer, _] : peers_) enqueue(peer, frame, FrameKind::control, now);

    // Join: fanout peers first (we were already sending them this topic), then others.
    PeerSet mesh;
    if (auto f = fanout_.find(topic); f != fanout_.end()) {
        std::vector<crypto::PeerId> from_fanout(f->second.begin(), f->second.end());
        shuffle(from_fanout);
        for (const auto& p : from_fanout) {
            if (mesh.size() >= config_.mesh_n) break;
            if (!in_backoff(topic, p, now)) mesh.insert(p);
        }
        fanout_.erase(f);
        fanout_last_publish_.erase(topic);
    }
    auto more = graft_candidates(topic, mesh, now);
    shuffle(more);
    for (const auto& p : more) {
        if (mesh.size() >= config_.mesh_n) break;
        mesh.insert(p);
    }
    for (const auto& p : mesh) send_graft(p, topic, now);
    mesh_.emplace(topic, std::move(mesh));
    log::debug(log_targets::kGossipsubBehaviour, "subscribed to {}", topic);
    return true;
}

bool Router::unsubscribe(const std::string& topic, Instant now) {
    auto it = mesh_.find(topic);
    if (it == mesh_.end()) return false;
    Rpc announce;
    announce.subscriptions.push_back(SubOpts{false, topic});
    const Frame frame = make_frame(announce);
    for (const auto& [peer, _] : peers_) enqueue(peer, frame, FrameKind::control, now);
    for (const auto& p : it->second) {
        send_prune(p, topic, config_.unsubscribe_backoff, now);
        add_backoff(topic, p, config_.unsubscribe_backoff, now);
    }
    mesh_.erase(it);
    log::debug(log_targets::kGossipsubBehaviour, "unsubscribed from {}", topic);
    return true;
}

std::expected<MessageId, PublishError> Router::publish(const std::string& topic, Bytes data,
                                                       Instant now) {
    // Cheap refusal before signing megabytes that cannot be sent anyway.
    if (data.size() > config_.max_transmit_size)
        return std::unexpected(PublishError::message_too_large());
    const std::uint64_t seqno = ++seqno_;
    Message message = sign_message(key_, local_peer_, topic, std::move(data), seqno);
    if (encoded_publish_rpc_size(message) > config_.max_transmit_size)
        return std::unexpected(PublishError::message_too_large());
    MessageId id = own_ids_(local_peer_, seqno);
    if (seen_.contains(id)) return std::unexpected(PublishError::duplicate());

    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end() || tp->second.empty())
        return std::unexpected(PublishError::insufficient_peers());

    PeerSet recipients;
    if (config_.flood_publish) {
        recipients = tp->second;
    } else if (auto m = mesh_.find(topic); m != mesh_.end()) {
        recipients = m->second;
    } else {
        PeerSet& fanout = fanout_[topic];
        if (fanout.empty()) {
            auto candidates = graft_candidates(topic, {}, now);
            shuffle(candidates);
            for (const auto& p : candidates) {
                if (fanout.size() >= config_.mesh_n) break;
                fanout.insert(p);
            }
        }
        recipients = fanout;
        fanout_last_publish_[topic] = now;
    }
    if (recipients.empty()) return std::unexpected(PublishError::insufficient_peers());

    seen_.insert(id, now);
    Rpc rpc;
    rpc.publish.push_back(std::move(message));
    const Frame frame = make_frame(rpc);
    mcache_.put(id, topic, frame);
    std::size_t refused = 0;
    for (const auto& p : recipients)
        if (!enqueue(p, frame, FrameKind::publish, now)) ++refused;
    if (refused == recipients.size())
        return std::unexpected(PublishError::all_queues_full(recipients.size()));
    return id;
}

void Router::handle_rpc(const crypto::PeerId& from, Rpc rpc, Instant now) {
    InboundRpc in{std::move(rpc)};
    const std::size_t budget = verification_budget_;
    verification_budget_ = SIZE_MAX;
    route_rpc(from, in, now);
    verification_budget_ = budget;
}

bool Router::route_rpc(const crypto::PeerId& from, InboundRpc& in, Instant now) {
    auto it = peers_.find(from);
    if (it == peers_.end()) return true;
    if (now < it->second.penalised_until) {
        ++stats_.refused_rpcs;
        return true;
    }
    Rpc& rpc = in.rpc;
    if (!in.subscriptions_done) {
        handle_subscriptions(from, it->second, rpc.subscriptions, now);
        in.subscriptions_done = true;
    }
    for (; in.next_message < rpc.publish.size(); ++in.next_message) {
        if (!handle_message(from, rpc.publish[in.next_message], now)) return false;
        // The sender reached the invalid-message limit: the rest of its RPC goes unread.
        if (now < it->second.penalised_until) return true;
    }
    if (!rpc.control) return true;
    const ControlMessage& c = *rpc.control;
    handle_ihave(from, it->second, c.ihave, now);
    handle_iwant(from, it->second, c.iwant, now);
    handle_graft(from, it->second, c.graft, now);
    handle_prune(from, c.prune, now);
    handle_idontwant(it->second, c.idontwant, now);
    return true;
}

void Router::charge_invalid(const crypto::PeerId& from, Instant now) {
    auto it = peers_.find(from);
    if (it == peers_.end()) return;
    PeerState& peer = it->second;
    if (now - peer.invalid_window_start >= kInvalidMessageWindow) {
        peer.invalid_window_start = now;
        peer.invalid_in_window = 0;
    }
    if (++peer.invalid_in_window < kMaxInvalidMessagesPerWindow) return;
    peer.invalid_in_window = 0;
    peer.penalised_until = now + kInvalidMessagePenalty;
    peers_to_cut_.insert(from);
    log::info(log_targets::kGossipsubBehaviour,
              "{} sent {} invalid messages within {} s; closing its gossip stream",
              from.to_base58(), kMaxInvalidMessagesPerWindow, kInvalidMessageWindow.count());
}

std::vector<crypto::PeerId> Router::take_peers_to_cut() {
    std::vector<crypto::PeerId> out(peers_to_cut_.begin(), peers_to_cut_.end());
    peers_to_cut_.clear();
    return out;
}

bool Router::penalised(const crypto::PeerId& peer, Instant now) const {
    auto it = peers_.find(peer);
    return it != peers_.end() && now < it->second.penalised_until;
}

void Router::handle_subscriptions(const crypto::PeerId& from, PeerState& peer,
                                  std::vector<SubOpts>& subs, Instant now) {
    for (auto& s : subs) {
        if (!s.topic_id || s.topic_id->size() > kMaxTopicBytes) {
            ++stats_.ignored_control;
            continue;
        }
        const std::string& topic = *s.topic_id;
        if (s.subscribe.value_or(false)) {
            if (peer.topics.contains(topic)) continue;
            if (peer.topics.size() >= kMaxTopicsPerPeer) {
                ++stats_.ignored_control;
                log::debug(log_targets::kGossipsubBehaviour,
                           "{} subscribes to too many topics; {} ignored", from.to_base58(), topic);
                continue;
            }
            peer.topics.insert(topic);
            topic_peers_[topic].insert(from);
            // A subscribed topic whose mesh is short takes the new peer right away.
            auto m = mesh_.find(topic);
            if (m != mesh_.end() && m->second.size() < config_.mesh_n_low &&
                !m->second.contains(from) && !in_backoff(topic, from, now)) {
                m->second.insert(from);
                send_graft(from, topic, now);
            }
        } else {
            if (peer.topics.erase(topic) == 0) continue;
            if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end()) {
                tp->second.erase(from);
                if (tp->second.empty()) topic_peers_.erase(tp);
            }
            if (auto m = mesh_.find(topic); m != mesh_.end()) m->second.erase(from);
            if (auto f = fanout_.find(topic); f != fanout_.end()) f->second.erase(from);
        }
    }
}

bool Router::handle_message(const crypto::PeerId& from, Message& message, Instant now) {
    // A topic we neither subscribe to nor publish to is none of our business: dropped
    // before any signature work, and its id is not remembered, so such traffic costs a
    // lookup and takes no room in the seen cache.
    const std::string& topic = message.topic;
    auto mesh = mesh_.find(topic);
    if (mesh == mesh_.end() && !fanout_.contains(topic)) {
        ++stats_.foreign_messages;
        return true;
    }
    // Most copies that arrive are duplicates (every mesh neighbour forwards a message), so
    // the id the message claims is looked up before its signature is checked. Only a
    // verified message is remembered, so a forged copy cannot take a genuine one's id.
    if (auto claimed = claimed_source(message);
        claimed && seen_.contains(received_ids_(claimed->author, claimed->seqno))) {
        ++stats_.duplicate_messages;
        return true;
    }
    auto checked = message.signature_checked ? claimed_source(message) : std::nullopt;
    if (!checked && verification_budget_ == 0) return false;
    auto valid = [&]() -> std::expected<ValidatedSource, ValidationError> {
        if (checked) {  // by the reader the message came through
            ++stats_.checked_on_read;
            return std::move(*checked);
        }
        --verification_budget_;
        ++stats_.verifications;
        return validate_strict(message);
    }();
    if (!valid) {
        ++stats_.invalid_messages;
        log::debug(log_targets::kGossipsubBehaviour, "dropped a message from {}: {}",
                   from.to_base58(), to_string(valid.error()));
        charge_invalid(from, now);
        return true;
    }
    if (valid->author == local_peer_) return true;  // our own, echoed back by someone
    MessageId id = received_ids_(valid->author, valid->seqno);
    if (!seen_.insert(id, now)) {
        ++stats_.duplicate_messages;
        return true;
    }
    // Tell 1.2 mesh neighbours not to send us a large message we already have.
    if (mesh != mesh_.end() &&
        encoded_message_size(message) > config_.idontwant_message_size_threshold) {
        for (const auto& p : mesh->second) {
            if (p == from || p == valid->author) continue;
            auto ps = peers_.find(p);
            if (ps == peers_.end() || ps->second.version != ProtocolVersion::v1_2) continue;
            ControlMessage c;
            c.idontwant.push_back(ControlIDontWant{{id}});
            send_control(p, std::move(c), now);
        }
    }
    if (mesh == mesh_.end()) return true;  // a fanout topic: neither delivered nor forwarded

    Rpc rpc;
    std::string topic_copy = topic;
    rpc.publish.push_back(std::move(message));
    const Frame frame = make_frame(rpc);
    // The frame holds its own copy of the payload now; the application takes this one.
    Bytes data = std::move(rpc.publish.front().data).value_or(Bytes{});
    mcache_.put(id, topic_copy, frame);
    forward(from, valid->author, id, topic_copy, frame, now);
    push_event(MessageEvent{from, std::move(id), std::move(valid->author), std::move(topic_copy),
                            std::move(data)});
    return true;
}

void Router::forward(const crypto::PeerId& source, const crypto::PeerId& author,
                     const MessageId& id, const std::string& topic, const Frame& frame,
                     Instant now) {
    auto mesh = mesh_.find(topic);
    if (mesh == mesh_.end()) return;
    for (const auto& p : mesh->second) {
        if (p == source || p == author) continue;
        auto ps = peers_.find(p);
        if (ps == peers_.end() || ps->second.dont_send.contains(id)) continue;
        enqueue(p, frame, FrameKind::forward, now);
    }
}

void Router::push_event(MessageEvent event) {
    if (events_.size() >= kMaxPendingEvents ||
        event_bytes_ + event.data.size() > kMaxPendingEventBytes) {
        ++stats_.dropped_events;
        log::warn(log_targets::kGossipsubBehaviour,
                  "application is not taking messages; one on {} dropped", event.topic);
        return;
    }
    event_bytes_ += event.data.size();
    events_.push_back(std::move(event));
}

std::optional<MessageEvent> Router::poll_event() {
    if (events_.empty()) return std::nullopt;
    MessageEvent e = std::move(events_.front());
    events_.pop_front();
    event_bytes_ -= e.data.size();
    return e;
}

Frame Router::next_frame(const crypto::PeerId& peer, Instant now) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return nullptr;
    PeerQueue& q = it->second.queue;
    const std::size_t before = q.queued_bytes();
    Frame f = q.pop(now, config_);
    queued_bytes_ -= before - q.queued_bytes();
    return f;
}

std::size_t Router::queued_bytes(const crypto::PeerId& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.queue.queued_bytes();
}

std::size_t Router::queued_frames(const crypto::PeerId& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.queue.queued_frames();
}

std::vector<crypto::PeerId> Router::take_peers_with_output() {
    std::vector<crypto::PeerId> out(peers_with_output_.begin(), peers_with_output_.end());
    peers_with_output_.clear();
    return out;
}

std::set<crypto::PeerId> Router::mesh_peers(const std::string& topic) const {
    auto it = mesh_.find(topic);
    return it == mesh_.end() ? PeerSet{} : it->second;
}

std::set<crypto::PeerId> Router::topic_peers(const std::string& topic) const {
    auto it = topic_peers_.find(topic);
    return it == topic_peers_.end() ? PeerSet{} : it->second;
}

std::size_t Router::peer_topic_count(const crypto::PeerId& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.topics.size();
}

std::size_t Router::idontwant_count(const crypto::PeerId& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.dont_send.size();
}

}  // namespace networking::gossipsub
