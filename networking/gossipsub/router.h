#pragma once
// The gossipsub router of one overlay, free of sockets and timers: peers, RPCs,
// application commands and heartbeats (time always an argument) go in; frames queued per
// peer and received messages for the application come out. The I/O shell (behaviour.h)
// feeds it and drains it; tests drive it directly.

#include "networking/crypto/ed25519.h"
#include "networking/crypto/peer_id.h"
#include "networking/gossipsub/config.h"
#include "networking/gossipsub/errors.h"
#include "networking/gossipsub/message_cache.h"
#include "networking/gossipsub/peer_queue.h"
#include "networking/gossipsub/rpc.h"
#include "networking/gossipsub/seen_cache.h"
#include "networking/gossipsub/signing.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace networking::gossipsub {

// A validated message from another node on a topic we subscribe to.
struct MessageEvent {
    crypto::PeerId propagation_source;  // the neighbour it came from
    MessageId id;
    crypto::PeerId author;  // the signed source
    std::string topic;
    Bytes data;
};

// Counters a test or a log line can read; they never influence routing.
struct RouterStats {
    std::size_t invalid_messages = 0;
    std::size_t duplicate_messages = 0;
    std::size_t ignored_control = 0;  // over a per-heartbeat budget, unknown topic, oversized id
    std::size_t dropped_events = 0;
    std::size_t verifications = 0;     // signature checks run
    std::size_t checked_on_read = 0;   // messages whose reader had checked the signature
    std::size_t foreign_messages = 0;  // on a topic we neither subscribe to nor publish to
    std::size_t refused_rpcs = 0;      // from a peer serving its invalid-message penalty
    std::size_t evicted_frames = 0;    // dropped to keep the overlay under its byte cap
};

// A received RPC being routed; the verification budget may stop it part way through a
// run of messages, and it carries on from there.
struct InboundRpc {
    Rpc rpc;
    std::size_t next_message = 0;
    bool subscriptions_done = false;
};

class Router {
  public:
    // `first_seqno` seeds our sequence numbers (the wall clock in nanoseconds, so a
    // restarted node does not reuse ids); the first publish uses first_seqno + 1.
    Router(crypto::Ed25519Keypair key, Config config, std::uint64_t first_seqno,
           std::uint64_t rng_seed);

    const crypto::PeerId& local_peer() const { return local_peer_; }
    const Config& config() const { return config_; }

    // A peer's first connection came up (a second one changes nothing); our subscriptions
    // are queued to it.
    void add_peer(const crypto::PeerId& peer, bool outbound, Instant now);
    // The gossip protocol a stream with the peer negotiated.
    void set_peer_protocol(const crypto::PeerId& peer, ProtocolVersion version);
    // Queues our subscriptions to the peer again (a stream that carried them failed).
    void announce_subscriptions(const crypto::PeerId& peer, Instant now);
    // Its last connection closed: forgotten, with everything queued for it.
    void remove_peer(const crypto::PeerId& peer);
    bool has_peer(const crypto::PeerId& peer) const { return peers_.contains(peer); }

    // Routes the whole RPC, whatever the verification budget (tests and tools).
    void handle_rpc(const crypto::PeerId& from, Rpc rpc, Instant now);
    // Routes as much of `in` as the verification budget allows: true when it is done
    // (routed, or dropped because its sender is serving a penalty), false when a message
    // still needs a signature check and the budget is spent.
    bool route_rpc(const crypto::PeerId& from, InboundRpc& in, Instant now);
    // Signature checks route_rpc may run from now on; the shell sets it at every poll.
    // Unlimited until set.
    void set_verification_budget(std::size_t checks) { verification_budget_ = checks; }
    std::size_t verification_budget() const { return verification_budget_; }
    // Peers that reached the invalid-message limit since the last call: the shell closes
    // their inbound streams.
    std::vector<crypto::PeerId> take_peers_to_cut();
    // Whether the peer is serving an invalid-message penalty (its RPCs are dropped).
    bool penalised(const crypto::PeerId& peer, Instant now) const;

    // True when newly subscribed, false when already subscribed.
    std::expected<bool, SubscriptionError> subscribe(const std::string& topic, Instant now);
    // True when we were subscribed.
    bool unsubscribe(const std::string& topic, Instant now);
    std::expected<MessageId, PublishError> publish(const std::string& topic, Bytes data,
                                                   Instant now);

    void heartbeat(Instant now);

    // Received messages for the application, oldest first.
    std::optional<MessageEvent> poll_event();
    bool has_events() const { return !events_.empty(); }
    // The next frame for `peer`'s outbound stream, or null.
    Frame next_frame(const crypto::PeerId& peer, Instant now);
    // Peers that got frames queued since the last call (the shell wakes their writers).
    std::vector<crypto::PeerId> take_peers_with_output();

    // Observation, for tests and logs.
    bool is_subscribed(const std::string& topic) const { return mesh_.contains(topic); }
    std::set<crypto::PeerId> mesh_peers(const std::string& topic) const;
    std::set<crypto::PeerId> topic_peers(const std::string& topic) const;
    std::size_t peer_topic_count(const crypto::PeerId& peer) const;
    bool in_backoff(const std::string& topic, const crypto::PeerId& peer, Instant now) const;
    const RouterStats& stats() const { return stats_; }
    std::size_t seen_size() const { return seen_.size(); }
    std::size_t idontwant_count(const crypto::PeerId& peer) const;
    // Bytes queued towards all peers, and towards one.
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t queued_bytes(const crypto::PeerId& peer) const;
    std::size_t queued_frames(const crypto::PeerId& peer) const;
    const MessageCache& message_cache() const { return mcache_; }

  private:
    struct PeerState {
        std::optional<ProtocolVersion> version;
        bool outbound = false;
        std::set<std::string> topics;
        PeerQueue queue;
        std::unordered_map<MessageId, Instant> dont_send;  // IDONTWANT ids and when received
        std::size_t ihaves_this_heartbeat = 0;
        std::size_t asked_this_heartbeat = 0;
        // Invalid messages in the current window, and when the window began.
        std::size_t invalid_in_window = 0;
        Instant invalid_window_start{};
        Instant penalised_until{};
    };
    using PeerSet = std::set<crypto::PeerId>;

    // Inbound.
    void handle_subscriptions(const crypto::PeerId& from, PeerState& peer,
                              std::vector<SubOpts>& subs, Instant now);
    // False when the message needs a signature check and the budget is spent (it is
    // then left untouched).
    bool handle_message(const crypto::PeerId& from, Message& message, Instant now);
    void charge_invalid(const crypto::PeerId& from, Instant now);
    void handle_ihave(const crypto::PeerId& from, PeerState& peer,
                      const std::vector<ControlIHave>& ihaves, Instant now);
    void handle_iwant(const crypto::PeerId& from, PeerState& peer,
                      const std::vector<ControlIWant>& iwants, Instant now);
    void handle_graft(const crypto::PeerId& from, PeerState& peer,
                      const std::vector<ControlGraft>& grafts, Instant now);
    void handle_prune(const crypto::PeerId& from, const std::vector<ControlPrune>& prunes,
                      Instant now);
    void handle_idontwant(PeerState& peer, const std::vector<ControlIDontWant>& lists, Instant now);

    // Outbound helpers.
    bool enqueue(const crypto::PeerId& peer, Frame frame, FrameKind kind, Instant now);
    void send_control(const crypto::PeerId& peer, ControlMessage control, Instant now);
    void send_graft(const crypto::PeerId& peer, const std::string& topic, Instant now);
    void send_prune(const crypto::PeerId& peer, const std::string& topic, Duration backoff,
                    Instant now);
    void forward(const crypto::PeerId& source, const crypto::PeerId& author, const MessageId& id,
                 const std::string& topic, const Frame& frame, Instant now);
    void push_event(MessageEvent event);
    // Drops the oldest frames of the peers holding the most bytes until `incoming` more
    // fit under the overlay's cap.
    void make_room(std::size_t incoming);

    // Heartbeat parts.
    void maintain_mesh(const std::string& topic, PeerSet& mesh, Instant now);
    void maintain_fanout(Instant now);
    void emit_gossip(Instant now);

    // Backoff bookkeeping.
    void add_backoff(const std::string& topic, const crypto::PeerId& peer, Duration backoff,
                     Instant now);
    // Candidates to graft into `topic`: subscribed, not already in `exclude`, not in backoff.
    std::vector<crypto::PeerId> graft_candidates(const std::string& topic, const PeerSet& exclude,
                                                 Instant now, bool outbound_only = false) const;
    template <typename T>
    void shuffle(std::vector<T>& v) {
        std::shuffle(v.begin(), v.end(), rng_);
    }

    crypto::Ed25519Keypair key_;
    crypto::PeerId local_peer_;
    Config config_;
    std::uint64_t seqno_;
    std::mt19937_64 rng_;

    std::map<crypto::PeerId, PeerState> peers_;
    std::map<std::string, PeerSet> topic_peers_;  // who announced each topic
    std::map<std::string, PeerSet> mesh_;         // our subscribed topics and their meshes
    std::map<std::string, PeerSet> fanout_;       // topics we publish to without subscribing
    std::map<std::string, Instant> fanout_last_publish_;
    std::map<std::string, std::map<crypto::PeerId, Instant>>
        backoff_;  // until when, per topic and peer

    MessageIdNamer own_ids_;       // always us: converts our PeerId once
    MessageIdNamer received_ids_;  // the last author of a received message
    MessageCache mcache_;
    SeenCache seen_;
    std::deque<MessageEvent> events_;
    std::size_t event_bytes_ = 0;
    std::set<crypto::PeerId> peers_with_output_;
    std::set<crypto::PeerId> peers_to_cut_;
    std::size_t verification_budget_ = SIZE_MAX;
    std::size_t queued_bytes_ = 0;  // the sum of every peer's queue
    RouterStats stats_;
};

}  // namespace networking::gossipsub
