#pragma once
// Bounds on everything a remote gossip peer controls. Each one caps what a buggy or
// hostile cluster member can make us allocate or compute; none of them is reached by
// a well-behaved peer.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace networking::gossipsub {

// Largest RPC frame we accept or send (the varint prefix not counted). Our overlays
// carry multi-megabyte payloads, so this is 8 MiB rather than the protocol's 64 KiB.
inline constexpr std::size_t kMaxTransmitSize = 8 * 1024 * 1024;

// A peer announces its whole topic list in one RPC; nothing legitimate comes near this,
// and every entry costs us a set node per peer.
inline constexpr std::size_t kMaxSubscriptionsPerRpc = 5000;
// Messages carried by one RPC; forwarding batches are far smaller.
inline constexpr std::size_t kMaxMessagesPerRpc = 5000;
// IHAVE + IWANT + GRAFT + PRUNE + IDONTWANT entries of one control message.
inline constexpr std::size_t kMaxControlEntriesPerRpc = 5000;
// Message ids summed over every control entry of one RPC: twice the largest IHAVE we
// would ever act on (5000), so IHAVE plus a full IWANT still fit.
inline constexpr std::size_t kMaxMessageIdsPerRpc = 10000;
// Peer-exchange records in PRUNEs of one RPC. We do not use peer exchange; these are
// decoded only to be skipped, but each one is still an allocation.
inline constexpr std::size_t kMaxPeerInfosPerRpc = 100;

// Topic names longer than this are ignored: every subscription is stored per peer.
inline constexpr std::size_t kMaxTopicBytes = 4096;
// Topics one peer may be subscribed to in our tables; further subscriptions are ignored
// ("thousands of topics" must not grow our per-peer state without bound).
inline constexpr std::size_t kMaxTopicsPerPeer = 1000;
// Message ids longer than this are ignored in control messages. Ours are about 70 bytes
// (base58 PeerId + decimal sequence number).
inline constexpr std::size_t kMaxMessageIdBytes = 512;

// IDONTWANT ids remembered per peer, and for how long (the common implementations use
// the same numbers, so peers can expect them).
inline constexpr std::size_t kMaxIdontwantPerPeer = 10000;

// Seen-message ids kept for dedup. Only signed, validated messages enter, but a member
// can sign at line rate; beyond this the oldest ids are forgotten early.
inline constexpr std::size_t kMaxSeenEntries = 250000;

// Per-peer send queue: publishes (ours) and other traffic (forwards, gossip) are counted
// apart, as a slow peer must not stop our own publishes reaching the others. The byte
// cap bounds the memory a peer that never reads can pin with multi-megabyte messages.
inline constexpr std::size_t kMaxQueuedPublishesPerPeer = 2500;
inline constexpr std::size_t kMaxQueuedOtherPerPeer = 2500;
inline constexpr std::size_t kMaxQueuedBytesPerPeer = 64 * 1024 * 1024;

// Received messages waiting for the application. The driver drains them continuously;
// the caps only matter if it stops, and then the newest are dropped.
inline constexpr std::size_t kMaxPendingEvents = 65536;
inline constexpr std::size_t kMaxPendingEventBytes = 256 * 1024 * 1024;

// RPCs read and decoded on a connection but not yet routed. Beyond this the connection's
// reader stops reading, so a fast sender is held back by its own stream window instead
// of filling our memory (16 frames of at most 8 MiB each).
inline constexpr std::size_t kMaxPendingRpcsPerConnection = 16;

// Invalid messages (bad signature, missing source or sequence number) a peer may send
// within kInvalidMessageWindow. The one that reaches the limit closes the peer's inbound
// stream, and whatever it sends during the next kInvalidMessagePenalty is dropped unread
// (a new inbound stream is refused meanwhile). A genuine member never sends one, so a
// small number is enough to tell a broken or hostile sender; each invalid message costs
// us a signature check, so the limit bounds that work per window.
inline constexpr std::size_t kMaxInvalidMessagesPerWindow = 10;
inline constexpr std::chrono::seconds kInvalidMessageWindow{10};
inline constexpr std::chrono::seconds kInvalidMessagePenalty{30};

// Signature checks one poll of an overlay may run. Received RPCs beyond it wait for the
// next poll (the swarm is woken again at once), so a burst of large RPCs cannot keep the
// swarm's strand from commands, heartbeats and other peers. About a millisecond of work
// per 20 checks on the machines we target.
inline constexpr std::size_t kMaxVerificationsPerPoll = 256;
// Signature checks a connection's reader runs on one RPC before handing it on; the rest of
// its messages are checked by the router within its budget. One step of a reader thus
// holds its thread no longer than one poll holds the swarm's.
inline constexpr std::size_t kMaxReaderChecksPerRpc = kMaxVerificationsPerPoll;

// Bytes queued towards all peers of one overlay together (each frame counted once per
// peer it is queued for, an upper bound on the memory it holds). When a frame would pass
// it, the peer holding the most bytes loses its oldest frames first: a peer that keeps
// up never holds much, so the one that stopped reading pays.
inline constexpr std::size_t kMaxQueuedBytesPerOverlay = 256 * 1024 * 1024;

// A write to a peer's gossip stream that has made no progress for this long closes the
// stream (the peer stopped reading; its window stays shut). The writer then counts a
// failed attempt and opens a new stream at most kOutboundStreamAttempts times in a row.
inline constexpr std::chrono::seconds kWriteStallTimeout{10};

// The message cache (answers to IWANT) keeps at most this many bytes: each entry's frame
// plus kMessageCacheEntryOverhead for its id, topic and table slots, so a flood of tiny
// messages is bounded as well as a few huge ones. Beyond it the oldest entries go early.
inline constexpr std::size_t kMaxMessageCacheBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMessageCacheEntryOverhead = 256;

// Message-id bytes offered in IHAVE per heartbeat, over all topics and peers. Without it
// the gossip of one heartbeat grows with (cached ids) x (peers we gossip to).
inline constexpr std::size_t kMaxGossipIdBytesPerHeartbeat = 2 * 1024 * 1024;

}  // namespace networking::gossipsub
