// Router: control messages (IHAVE, IWANT, GRAFT, PRUNE, IDONTWANT), backoff and the
// heartbeat (mesh and fanout upkeep, IHAVE gossip, cache windows).
#include "networking/gossipsub/limits.h"
#include "networking/gossipsub/router.h"
#include "networking/util/log.h"
#include "networking/util/log_targets.h"

#include <algorithm>
#include <unordered_set>

namespace networking::gossipsub {

namespace {
// A PRUNE names its own backoff; more than this is treated as this much, so a peer
// cannot overflow our clock arithmetic or park itself for years.
constexpr Duration kMaxAcceptedBackoff = std::chrono::hours(1);
}  // namespace

void Router::handle_ihave(const crypto::PeerId& from, PeerState& peer,
                          const std::vector<ControlIHave>& ihaves, Instant now) {
    if (ihaves.empty()) return;
    // Budgets per heartbeat: how many IHAVEs we act on and how many ids we ask for.
    if (++peer.ihaves_this_heartbeat > config_.max_ihave_messages ||
        peer.asked_this_heartbeat >= config_.max_ihave_length) {
        ++stats_.ignored_control;
        return;
    }
    std::vector<MessageId> wanted;
    std::unordered_set<std::string_view> picked;
    const std::size_t budget = config_.max_ihave_length - peer.asked_this_heartbeat;
    for (const auto& ihave : ihaves) {
        if (!ihave.topic_id || !mesh_.contains(*ihave.topic_id)) continue;
        for (const auto& id : ihave.message_ids) {
            if (id.size() > kMaxMessageIdBytes || seen_.contains(id) || !picked.insert(id).second)
                continue;
            wanted.push_back(id);
        }
    }
    if (wanted.empty()) return;
    shuffle(wanted);
    if (wanted.size() > budget) wanted.resize(budget);
    peer.asked_this_heartbeat += wanted.size();
    ControlMessage c;
    c.iwant.push_back(ControlIWant{std::move(wanted)});
    send_control(from, std::move(c), now);
}

void Router::handle_iwant(const crypto::PeerId& from, PeerState& peer,
                          const std::vector<ControlIWant>& iwants, Instant now) {
    for (const auto& iwant : iwants)
        for (const auto& id : iwant.message_ids) {
            if (peer.dont_send.contains(id)) continue;
            // Unknown ids and repeats beyond the retransmission limit yield nothing.
            if (Frame f = mcache_.get_for_peer(id, from, config_.gossip_retransmission))
                enqueue(from, std::move(f), FrameKind::forward, now);
        }
}

void Router::handle_graft(const crypto::PeerId& from, PeerState& peer,
                          const std::vector<ControlGraft>& grafts, Instant now) {
    for (const auto& graft : grafts) {
        if (!graft.topic_id) continue;
        auto mesh = mesh_.find(*graft.topic_id);
        if (mesh == mesh_.end()) {
            ++stats_.ignored_control;  // not a topic of ours
            continue;
        }
        const std::string& topic = mesh->first;
        if (mesh->second.contains(from)) continue;
        // Refused: a peer still in backoff, or an inbound peer when the mesh is full (the
        // outbound quota keeps room for peers we chose).
        if (in_backoff(topic, from, now) ||
            (mesh->second.size() >= config_.mesh_n_high && !peer.outbound)) {
            send_prune(from, topic, config_.prune_backoff, now);
            add_backoff(topic, from, config_.prune_backoff, now);
            continue;
        }
        mesh->second.insert(from);
        log::debug(log_targets::kGossipsubBehaviour, "{} grafted us on {}", from.to_base58(),
                   topic);
    }
}

void Router::handle_prune(const crypto::PeerId& from, const std::vector<ControlPrune>& prunes,
                          Instant now) {
    for (const auto& prune : prunes) {
        if (!prune.topic_id) continue;
        auto mesh = mesh_.find(*prune.topic_id);
        if (mesh == mesh_.end()) continue;
        mesh->second.erase(from);
        Duration backoff = config_.prune_backoff;
        if (prune.backoff) {
            const auto secs = std::min<std::uint64_t>(
                *prune.backoff,
                std::chrono::duration_cast<std::chrono::seconds>(kMaxAcceptedBackoff).count());
            backoff = std::chrono::seconds(secs);
        }
        add_backoff(mesh->first, from, backoff, now);
        // Peer exchange records are ignored: we never dial peers we did not discover.
    }
}

void Router::handle_idontwant(PeerState& peer, const std::vector<ControlIDontWant>& lists,
                              Instant now) {
    for (const auto& list : lists)
        for (const auto& id : list.message_ids) {
            if (peer.dont_send.size() >= kMaxIdontwantPerPeer) {
                ++stats_.ignored_control;
                return;
            }
            if (id.size() <= kMaxMessageIdBytes) peer.dont_send.try_emplace(id, now);
        }
}

void Router::add_backoff(const std::string& topic, const crypto::PeerId& peer, Duration backoff,
                         Instant now) {
    Instant& until = backoff_[topic][peer];
    until = std::max(until, now + backoff);
}

bool Router::in_backoff(const std::string& topic, const crypto::PeerId& peer, Instant now) const {
    auto t = backoff_.find(topic);
    if (t == backoff_.end()) return false;
    auto p = t->second.find(peer);
    // A few heartbeats of slack: the peer's clock and ours tick apart.
    return p != t->second.end() &&
           p->second + config_.heartbeat_interval * static_cast<int>(config_.backoff_slack) > now;
}

std::vector<crypto::PeerId> Router::graft_candidates(const std::string& topic,
                                                     const PeerSet& exclude, Instant now,
                                                     bool outbound_only) const {
    std::vector<crypto::PeerId> out;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return out;
    for (const auto& p : tp->second) {
        if (exclude.contains(p) || in_backoff(topic, p, now)) continue;
        if (outbound_only) {
            auto ps = peers_.find(p);
            if (ps == peers_.end() || !ps->second.outbound) continue;
        }
        out.push_back(p);
    }
    return out;
}

void Router::heartbeat(Instant now) {
    for (auto& [_, peer] : peers_) {
        peer.ihaves_this_heartbeat = 0;
        peer.asked_this_heartbeat = 0;
        std::erase_if(peer.dont_send,
                      [&](const auto& e) { return e.second + config_.idontwant_timeout <= now; });
        const std::size_t before = peer.queue.queued_bytes();
        peer.queue.expire(now, config_);
        queued_bytes_ -= before - peer.queue.queued_bytes();
    }
    for (auto t = backoff_.begin(); t != backoff_.end();) {
        std::erase_if(t->second, [&](const auto& e) {
            return e.second +
                       config_.heartbeat_interval * static_cast<int>(config_.backoff_slack) <=
                   now;
        });
        t = t->second.empty() ? backoff_.erase(t) : std::next(t);
    }
    for (auto& [topic, mesh] : mesh_) maintain_mesh(topic, mesh, now);
    maintain_fanout(now);
    emit_gossip(now);
    mcache_.shift();
    seen_.prune(now);
}

void Router::maintain_mesh(const std::string& topic, PeerSet& mesh, Instant now) {
    if (mesh.size() < config_.mesh_n_low) {
        auto candidates = graft_candidates(topic, mesh, now);
        shuffle(candidates);
        for (const auto& p : candidates) {
            if (mesh.size() >= config_.mesh_n) break;
            mesh.insert(p);
            send_graft(p, topic, now);
        }
    }
    if (mesh.size() > config_.mesh_n_high) {
        // Keep D peers at random, at least D_out of them outbound.
        std::vector<crypto::PeerId> all(mesh.begin(), mesh.end());
        shuffle(all);
        PeerSet keep;
        for (const auto& p : all) {
            if (keep.size() >= config_.mesh_outbound_min) break;
            if (peers_.at(p).outbound) keep.insert(p);
        }
        for (const auto& p : all) {
            if (keep.size() >= config_.mesh_n) break;
            keep.insert(p);
        }
        for (const auto& p : all)
            if (!keep.contains(p)) {
                send_prune(p, topic, config_.prune_backoff, now);
                add_backoff(topic, p, config_.prune_backoff, now);
            }
        mesh = std::move(keep);
    }
    if (mesh.size() >= config_.mesh_n_low) {
        std::size_t outbound = 0;
        for (const auto& p : mesh) outbound += peers_.at(p).outbound ? 1 : 0;
        if (outbound < config_.mesh_outbound_min) {
            auto candidates = graft_candidates(topic, mesh, now, true);
            shuffle(candidates);
            for (const auto& p : candidates) {
                if (outbound >= config_.mesh_outbound_min) break;
                mesh.insert(p);
                send_graft(p, topic, now);
                ++outbound;
            }
        }
    }
}

void Router::maintain_fanout(Instant now) {
    for (auto it = fanout_last_publish_.begin(); it != fanout_last_publish_.end();) {
        if (it->second + config_.fanout_ttl <= now) {
            fanout_.erase(it->first);
            it = fanout_last_publish_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [topic, fanout] : fanout_) {
        const auto tp = topic_peers_.find(topic);
        std::erase_if(fanout, [&](const auto& p) {
            return tp == topic_peers_.end() || !tp->second.contains(p);
        });
        if (fanout.size() >= config_.mesh_n) continue;
        auto candidates = graft_candidates(topic, fanout, now);
        shuffle(candidates);
        for (const auto& p : candidates) {
            if (fanout.size() >= config_.mesh_n) break;
            fanout.insert(p);
        }
    }
}

void Router::emit_gossip(Instant now) {
    // Id bytes this heartbeat may still offer, over every topic and peer.
    std::size_t budget = kMaxGossipIdBytesPerHeartbeat;
    auto gossip_topic = [&](const std::string& topic, const PeerSet& exclude) {
        if (budget == 0) return;
        auto ids = mcache_.gossip_ids(topic);
        if (ids.empty()) return;
        std::vector<crypto::PeerId> candidates;
        if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end())
            for (const auto& p : tp->second)
                if (!exclude.contains(p)) candidates.push_back(p);
        const auto adaptive = static_cast<std::size_t>(config_.gossip_factor *
                                                       static_cast<double>(candidates.size()));
        const std::size_t n = std::min(candidates.size(), std::max(config_.gossip_lazy, adaptive));
        shuffle(candidates);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(n), candidates.end());
        for (const auto& p : candidates) {
            if (budget == 0) break;
            std::vector<MessageId> offer = ids;
            shuffle(offer);
            if (offer.size() > config_.max_ihave_length) offer.resize(config_.max_ihave_length);
            std::size_t keep = 0;
            for (; keep < offer.size() && offer[keep].size() <= budget; ++keep)
                budget -= offer[keep].size();
            if (keep < offer.size())
                budget = 0;  // the next id does not fit: this heartbeat is done
            offer.resize(keep);
            if (offer.empty()) break;
            ControlMessage c;
            c.ihave.push_back(ControlIHave{topic, std::move(offer)});
            send_control(p, std::move(c), now);
        }
    };
    for (const auto& [topic, mesh] : mesh_) gossip_topic(topic, mesh);
    for (const auto& [topic, fanout] : fanout_) gossip_topic(topic, fanout);
}

}  // namespace networking::gossipsub
