"""What this node knows about its cluster: peers and their addresses, the connection
history, recent messages per overlay and topic, and the counters behind /metrics.

A plain class fed by events (the control plane's PyFromSwarm records, data-plane
samples, our own publishes); no I/O, no clock of its own, so tests drive it directly.
Everything a remote can grow is bounded by a named constant below.
"""

from __future__ import annotations

import collections
import dataclasses
import time
from collections.abc import Callable, Sequence

import tavix_bindings

# Overlays as the control plane routes topics: "telemetry" rides its own overlay,
# "election_messages" the election overlay and the default one (so each election
# message usually arrives twice, once per overlay, and we cannot tell which copy came
# by which), everything else the default overlay. Data-plane samples get their own.
OVERLAY_DEFAULT = "gossipsub"
OVERLAY_ELECTION = "election"
OVERLAY_TELEMETRY = "telemetry"
OVERLAY_DATA_PLANE = "zenoh"
OVERLAYS = (OVERLAY_DEFAULT, OVERLAY_ELECTION, OVERLAY_TELEMETRY, OVERLAY_DATA_PLANE)

# Messages kept per (overlay, topic) stream: enough for a person to follow traffic on
# the page; older ones only live on in the counters. With the stream bound below and
# the preview size this keeps a full page update around 400 KB.
RECENT_MESSAGES_PER_STREAM = 25
# Distinct (overlay, topic) streams kept. Control-plane topics are the ones we joined,
# but data-plane keys are whatever peers publish under our subscriptions: the oldest
# stream makes room for a new one.
MAX_STREAMS = 32
# Bytes of each payload kept for display. A gossip message may be 8 MiB; holding 25 of
# them per stream would let peers pin hundreds of megabytes in the dashboard.
PREVIEW_BYTES = 256
# Topic names longer than this are cut for display (a data-plane key is peer-chosen).
TOPIC_DISPLAY_CHARS = 200
# Connection events kept for the history table.
CONNECTION_HISTORY = 200
# Peers remembered after their last connection closed (the connected ones are always
# kept): a LAN full of short-lived nodes must not grow the table without end.
REMEMBERED_PEERS = 256
# Addresses remembered per peer (inbound connections each bring a fresh source port).
ADDRESSES_PER_PEER = 8

PUBLISH_ERROR_KINDS = ("no_peers", "too_large", "queues_full", "other")


def overlay_of(topic: str) -> str:
    if topic == "telemetry":
        return OVERLAY_TELEMETRY
    if topic == "election_messages":
        return OVERLAY_ELECTION
    return OVERLAY_DEFAULT


def publish_error_kind(error: BaseException) -> str:
    if isinstance(error, tavix_bindings.NoPeersSubscribedToTopicError):
        return "no_peers"
    if isinstance(error, tavix_bindings.MessageTooLargeError):
        return "too_large"
    if isinstance(error, tavix_bindings.AllQueuesFullError):
        return "queues_full"
    return "other"


def preview(data: bytes) -> dict:
    head = data[:PREVIEW_BYTES]
    return {
        "size": len(data),
        "text": head.decode("utf-8", errors="replace"),
        "truncated": len(data) > PREVIEW_BYTES,
    }


@dataclasses.dataclass
class Peer:
    peer_id: str
    open_connections: int = 0
    # (ip, port) of connections seen, most recent last.
    addresses: list[tuple[str, int]] = dataclasses.field(default_factory=list)
    first_seen: float = 0.0
    last_change: float = 0.0

    def to_json(self) -> dict:
        return {
            "peer_id": self.peer_id,
            "connected": self.open_connections > 0,
            "open_connections": self.open_connections,
            "addresses": [f"{ip}:{port}" for ip, port in reversed(self.addresses)],
            "first_seen": self.first_seen,
            "last_change": self.last_change,
        }


@dataclasses.dataclass
class Traffic:
    messages: int = 0
    bytes: int = 0


class NodeState:
    """The node's view of the cluster. `apply_*` and `record_*` take events in; the
    `changed` callback (if any) runs after every change so the page can be told."""

    def __init__(self, node_id: str, clock: Callable[[], float] = time.time):
        self.node_id = node_id
        self._clock = clock
        self.started_at = clock()
        self.listen_addresses: list[str] = []
        self.subscriptions: set[str] = set()
        self.peers: collections.OrderedDict[str, Peer] = collections.OrderedDict()
        self.history: collections.deque[dict] = collections.deque(maxlen=CONNECTION_HISTORY)
        self.streams: collections.OrderedDict[tuple[str, str], collections.deque[dict]] = (
            collections.OrderedDict())
        self.connection_events = {"connected": 0, "disconnected": 0}
        self.received = {overlay: Traffic() for overlay in OVERLAYS}
        self.sent = {overlay: Traffic() for overlay in OVERLAYS}
        # (overlay, kind) -> count
        self.publish_errors: dict[tuple[str, str], int] = {}
        self.data_plane: dict | None = None  # None: the data plane is off
        self.version = 0
        self.changed: Callable[[], None] | None = None

    # --- events in -------------------------------------------------------------------

    def apply(self, event) -> None:
        """One control-plane event, as `NetworkingHandle.recv()` gives it."""
        match event:
            case tavix_bindings.PyFromSwarm.Message(origin, topic, data):
                self._message(overlay_of(topic), origin, topic, data, outgoing=False)
            case tavix_bindings.PyFromSwarm.Connection(peer_id, True, ip, port):
                self._connected(peer_id, ip, port)
            case tavix_bindings.PyFromSwarm.Connection(peer_id, False, _, _):
                self._disconnected(peer_id)
            case _:
                raise TypeError(f"not a control-plane event: {type(event).__name__}")
        self._touch()

    def record_data_sample(self, topic: str, data: bytes) -> None:
        # The data plane does not say who published a sample.
        self._message(OVERLAY_DATA_PLANE, None, topic, data, outgoing=False)
        self._touch()

    def record_published(self, overlay: str, topic: str, data: bytes) -> None:
        self._message(overlay, self.node_id, topic, data, outgoing=True)
        self._touch()

    def record_publish_error(self, overlay: str, error: BaseException) -> str:
        kind = publish_error_kind(error)
        self.publish_errors[(overlay, kind)] = self.publish_errors.get((overlay, kind), 0) + 1
        self._touch()
        return kind

    def set_listen_addresses(self, addresses: list[str]) -> None:
        if addresses != self.listen_addresses:
            self.listen_addresses = list(addresses)
            self._touch()

    def set_subscribed(self, topic: str) -> None:
        if topic not in self.subscriptions:
            self.subscriptions.add(topic)
            self._touch()

    def set_data_plane(self, *, peers: int, scouting_address: str | None,
                       locators: list[str], topics: list[str],
                       connect: Sequence[tuple[str, bool]] = ()) -> None:
        """`connect`: each configured connect endpoint with whether a member link to it
        is up, in the order they were given."""
        value = {"peers": peers, "scouting_address": scouting_address,
                 "locators": list(locators), "topics": list(topics),
                 "connect": [{"endpoint": endpoint, "up": bool(up)} for endpoint, up in connect]}
        if value != self.data_plane:
            self.data_plane = value
            self._touch()

    # --- views -----------------------------------------------------------------------

    def connected_peer_count(self) -> int:
        return sum(1 for p in self.peers.values() if p.open_connections > 0)

    def snapshot(self) -> dict:
        """Everything the page shows, as plain JSON-able values."""
        return {
            "node_id": self.node_id,
            "started_at": self.started_at,
            "version": self.version,
            "listen_addresses": self.listen_addresses,
            "subscriptions": sorted(self.subscriptions),
            "peers": [p.to_json() for p in self.peers.values()],
            "history": list(self.history),
            "streams": [
                {"overlay": overlay, "topic": topic, "messages": list(messages)}
                for (overlay, topic), messages in self.streams.items()
            ],
            "data_plane": self.data_plane,
            "counters": {
                "connection_events": dict(self.connection_events),
                "received": {o: dataclasses.asdict(t) for o, t in self.received.items()},
                "sent": {o: dataclasses.asdict(t) for o, t in self.sent.items()},
                "publish_errors": [
                    {"overlay": overlay, "kind": kind, "count": count}
                    for (overlay, kind), count in sorted(self.publish_errors.items())
                ],
            },
        }

    # --- internals -------------------------------------------------------------------

    def _touch(self) -> None:
        self.version += 1
        if self.changed is not None:
            self.changed()

    def _message(self, overlay: str, origin: str | None, topic: str, data: bytes,
                 outgoing: bool) -> None:
        traffic = (self.sent if outgoing else self.received)[overlay]
        traffic.messages += 1
        traffic.bytes += len(data)
        key = (overlay, topic[:TOPIC_DISPLAY_CHARS])
        messages = self.streams.get(key)
        if messages is None:
            if len(self.streams) >= MAX_STREAMS:
                self.streams.popitem(last=False)
            messages = self.streams[key] = collections.deque(maxlen=RECENT_MESSAGES_PER_STREAM)
        else:
            self.streams.move_to_end(key)
        messages.append({"at": self._clock(), "origin": origin, "outgoing": outgoing,
                         **preview(data)})

    def _connected(self, peer_id: str, ip: str, port: int) -> None:
        now = self._clock()
        peer = self.peers.get(peer_id)
        if peer is None:
            peer = self.peers[peer_id] = Peer(peer_id, first_seen=now)
        peer.open_connections += 1
        peer.last_change = now
        if (ip, port) in peer.addresses:
            peer.addresses.remove((ip, port))
        peer.addresses.append((ip, port))
        del peer.addresses[:-ADDRESSES_PER_PEER]
        self.peers.move_to_end(peer_id)
        self.connection_events["connected"] += 1
        self.history.append({"at": now, "peer_id": peer_id, "connected": True,
                             "address": f"{ip}:{port}"})
        self._forget_old_peers()

    def _disconnected(self, peer_id: str) -> None:
        # The event names only the peer: which of its connections closed is not said.
        now = self._clock()
        peer = self.peers.get(peer_id)
        if peer is not None:
            peer.open_connections = max(0, peer.open_connections - 1)
            peer.last_change = now
        self.connection_events["disconnected"] += 1
        self.history.append({"at": now, "peer_id": peer_id, "connected": False, "address": None})
        self._forget_old_peers()

    def _forget_old_peers(self) -> None:
        idle = [pid for pid, p in self.peers.items() if p.open_connections == 0]
        # `peers` is ordered by last connection, so the first idle ones are the oldest.
        for pid in idle[:max(0, len(idle) - REMEMBERED_PEERS)]:
            del self.peers[pid]
