"""Type stubs for the native Tavix bindings."""

from typing import ClassVar, final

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

class NoPeersSubscribedToTopicError(Exception): ...
class AllQueuesFullError(Exception): ...
class MessageTooLargeError(Exception): ...

class PyFromSwarm:
    Message: ClassVar[type[PyFromSwarm_Message]]
    Connection: ClassVar[type[PyFromSwarm_Connection]]

@final
class PyFromSwarm_Message(PyFromSwarm):
    __match_args__ = ("origin", "topic", "data")
    def __init__(self, origin: str, topic: str, data: bytes) -> None: ...
    @property
    def origin(self) -> str: ...
    @property
    def topic(self) -> str: ...
    @property
    def data(self) -> bytes: ...

@final
class PyFromSwarm_Connection(PyFromSwarm):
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
