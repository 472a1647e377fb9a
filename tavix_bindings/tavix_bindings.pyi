"""Type stubs for the native Tavix bindings."""

from collections.abc import Coroutine, Sequence
from typing import Any, ClassVar, final

import asyncio

__version__: str

@final
class Keypair:
    """Identity keypair of a node."""

    @staticmethod
    def generate() -> Keypair:
        """Generate a new Ed25519 keypair."""
    @staticmethod
    def from_bytes(bytes: bytes) -> Keypair:
        """Construct an Ed25519 keypair from secret key bytes"""
    def to_bytes(self) -> bytes:
        """Get the secret key bytes underlying the keypair"""
    def to_node_id(self) -> str:
        """Convert the `Keypair` into the corresponding `PeerId` string, which we use as our `NodeId`."""

class NoPeersSubscribedToTopicError(Exception):
    """A publish found no peer subscribed to the topic."""

class AllQueuesFullError(Exception):
    """A publish found the send queue of every peer it was offered to full."""

class MessageTooLargeError(Exception):
    """A publish exceeded the gossip layer's maximum transmit size."""

class NetworkingHandle:
    """The node's control plane: a libp2p node with discovery and gossip.

    It runs only while a `recv()` is pending: keep one task awaiting `recv()` in a
    loop for the handle's whole life, or commands wait in the queue. There is no
    close method: releasing the handle stops the node."""

    def __init__(
        self,
        identity: Keypair,
        bootstrap_peers: Sequence[str] | None = None,
        listen_port: int = 0,
    ) -> None: ...
    def recv(self) -> asyncio.Future[PyFromSwarm.Message | PyFromSwarm.Connection]:
        """The next event. Raises RuntimeError if another `recv()` on this handle is
        pending, ConnectionError once the node has stopped. Cancelling the future loses
        no event: one already taken for it goes to the next call. (A result that arrives
        as `asyncio.wait_for` times out is dropped by asyncio itself; cancel the future
        and read a result it already has to keep every event.)"""
    def listen_addresses(self) -> Coroutine[Any, Any, list[str]]:
        """Return actual bound listener addresses, including OS-assigned TCP ports."""
    def gossipsub_subscribe(self, topic: str) -> Coroutine[Any, Any, bool]:
        """Subscribe to a `GossipSub` topic.

        Returns `True` if the subscription worked. Returns `False` if we were already subscribed."""
    def gossipsub_unsubscribe(self, topic: str) -> Coroutine[Any, Any, bool]:
        """Unsubscribes from a `GossipSub` topic.

        Returns `True` if we were subscribed to this topic. Returns `False` if we were not subscribed."""
    def gossipsub_publish(self, topic: str, data: bytes) -> Coroutine[Any, Any, None]:
        """Publishes a message with multiple topics to the `GossipSub` network.

        If no peers are found that subscribe to this topic, throws `NoPeersSubscribedToTopicError` exception."""

class PyFromSwarm:
    """An event of the control plane: `PyFromSwarm.Message` or `PyFromSwarm.Connection`."""

    # The two variants exist only as these attributes (their runtime names are
    # PyFromSwarm_Message and PyFromSwarm_Connection; the module has no such names).
    @final
    class Message(PyFromSwarm):
        __match_args__ = ("origin", "topic", "data")
        def __init__(self, origin: str, topic: str, data: bytes) -> None: ...
        @property
        def origin(self) -> str: ...
        @property
        def topic(self) -> str: ...
        @property
        def data(self) -> bytes: ...

    @final
    class Connection(PyFromSwarm):
        __match_args__ = ("peer_id", "connected", "remote_ip", "remote_tcp_port")
        def __init__(self, peer_id: str, connected: bool, remote_ip: str, remote_tcp_port: int) -> None: ...
        @property
        def peer_id(self) -> str: ...
        @property
        def connected(self) -> bool: ...
        @property
        def remote_ip(self) -> str: ...
        @property
        def remote_tcp_port(self) -> int: ...

class ZenohHandle:
    """Handle to the Zenoh peer session backing the data plane (Phase 1).

    Separate from [`PyNetworkingHandle`] (libp2p): only the DATA topic is routed
    here when the `zenoh_data_plane` flag is on. Methods mirror the gossipsub
    surface (subscribe / publish / recv) so the Python `Router` can treat it as
    an alternate transport backend."""

    def __init__(
        self,
        listen_endpoints: Sequence[str] | None = None,
        connect_endpoints: Sequence[str] | None = None,
        namespace: str | None = None,
        multicast_scouting: bool = False,
    ) -> None: ...
    def recv(self) -> asyncio.Future[ZenohMessage]:
        """Await the next inbound `(topic, data)` sample."""
    def listen_addresses(self) -> Coroutine[Any, Any, list[str]]:
        """Return actual bound data-plane locators without changing connectivity."""
    def zenoh_subscribe(self, topic: str) -> Coroutine[Any, Any, None]:
        """Subscribe to a Zenoh key (topic). Idempotent."""
    def zenoh_publish(self, topic: str, data: bytes) -> Coroutine[Any, Any, None]:
        """Publish `data` on a Zenoh key (Reliable + Block + single priority)."""
    def zenoh_connected_peer_count(self) -> Coroutine[Any, Any, int]:
        """Count the cluster members this session holds an authenticated transport to.

        Zero while cluster peers advertise Zenoh means this node's data plane
        is isolated (its remote streams will fail) even though the libp2p
        control plane is healthy; Python advertises the count so cluster
        health can say so instead of streams dying silently. Links whose peer
        does not present the cluster's member certificate never count."""
    def link_destinations(self) -> Coroutine[Any, Any, list[str]]:
        """Return the far-end locators of the links whose peer presented the cluster's
        member certificate: a connect endpoint is up while it is among them."""
    def scouting_address(self) -> str | None:
        """Multicast scouting address (`224.0.0.224:<port>`), or None when off.

        The port derives from the cluster key, so each cluster scouts on its
        own port; operators open it (UDP) in host firewalls. Not secret."""

@final
class ZenohMessage:
    """One inbound Zenoh sample handed to Python: the key (topic) it arrived on and
    its raw payload. Mirrors the `Message` arm of [`PyFromSwarm`]; the data-plane
    consumer demuxes by the `command_id` carried inside `data`."""

    @property
    def topic(self) -> str: ...
    @property
    def data(self) -> bytes: ...
