"""The running node: the control-plane handle with its one receive loop, the optional
data-plane session, and the state they feed.

The control plane only makes progress while a `recv()` is pending, so exactly one task
awaits it for the node's whole life; every command (subscribe, publish, listen
addresses) would otherwise wait forever. The handles are passed in, so tests can stand
in for them.

Stopping goes from the edge inward (see `close`): the control plane is never stopped by
cancelling its pending `recv()`, only by letting go of its handle.
"""

from __future__ import annotations

import asyncio
import gc
import ipaddress
import logging
import socket

from .state import OVERLAY_DATA_PLANE, NodeState, overlay_of

# How often listen addresses (interfaces come and go) and the data-plane link count
# are looked at again; the page and /metrics show what the last look found.
WATCH_INTERVAL_SECONDS = 2.0

# How long close() waits for the released control plane to end its pending recv() by
# itself before cancelling it. The desktop gives the runtime 10 s after its SIGTERM and
# the dashboard may take 2 of them: 5 s leaves room to say what happened.
CLOSE_SECONDS = 5.0

log = logging.getLogger("tavix.node")


class PublishRefused(Exception):
    """A publish the network refused: `kind` is one of the state's error kinds."""

    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind


class NodeStopped(Exception):
    """The control plane ended under us (its event stream closed)."""


class Node:
    def __init__(self, handle, state: NodeState, *, topics=(), data_plane=None, data_topics=(),
                 data_connect=(), close_seconds: float = CLOSE_SECONDS):
        self.handle = handle
        self.state = state
        self.topics = list(topics)
        self.data_plane = data_plane
        self.data_topics = list(data_topics)
        # The data plane's connect endpoints (routers of other sites, members elsewhere):
        # the session dials and redials them itself; we only watch their links.
        self.data_connect = list(data_connect)
        self.close_seconds = close_seconds
        self._tasks: list[asyncio.Task] = []
        self._recv_task: asyncio.Task | None = None
        # Commands in flight: each holds its handle until it is done.
        self._commands: set[asyncio.Task] = set()
        self._closing = False

    async def start(self) -> None:
        """Starts the receive loop, joins the topics and reads the listen addresses.
        Returns once the control plane has answered, i.e. once the node runs."""
        self._recv_task = self._spawn(self._recv_loop(), "control-plane recv")
        for topic in self.topics:
            await self._ask(self.handle.gossipsub_subscribe(topic))
            self.state.set_subscribed(topic)
        self.state.set_listen_addresses(await self._ask(self.handle.listen_addresses()))
        if self.data_plane is not None:
            for topic in self.data_topics:
                await self.data_plane.zenoh_subscribe(topic)
            self._spawn(self._data_loop(), "data-plane recv")
            await self._refresh_data_plane()
        self._spawn(self._watch(), "watch")

    async def wait_stopped(self) -> None:
        """Returns (raising NodeStopped) only if the control plane ends by itself."""
        assert self._recv_task is not None
        await asyncio.shield(self._recv_task)

    async def publish(self, plane: str, topic: str, data: bytes) -> str:
        """Publishes on the control plane ("control") or the data plane ("data") and
        returns the overlay it went out on. Raises PublishRefused, or NodeStopped once
        the node has stopped or is stopping."""
        if self._closing or self.handle is None:
            raise NodeStopped("the node is stopping")
        if plane == "data":
            if self.data_plane is None:
                raise PublishRefused("data_plane_off", "the data plane is off on this node")
            overlay = OVERLAY_DATA_PLANE
            sending = self._ask(self.data_plane.zenoh_publish(topic, data), control=False)
        else:
            overlay = overlay_of(topic)
            sending = self._ask(self.handle.gossipsub_publish(topic, data))
        try:
            await sending
        except NodeStopped:
            raise
        except ConnectionError:
            raise NodeStopped("the control plane has stopped") from None
        except Exception as e:
            kind = self.state.record_publish_error(overlay, e)
            raise PublishRefused(kind, str(e)) from None
        self.state.record_published(overlay, topic, data)
        return overlay

    async def close(self) -> None:
        """Stops the node from the edge inward: the tasks and commands that use the
        handles, then the data plane, then the control plane, whose pending recv()
        ends by itself once its handle is gone. Cancelling that recv while the handle
        goes has crashed the native side, so it is cancelled only if it outlives
        `close_seconds`."""
        self._closing = True
        # Not kept in a local: a finished task still holds what it ended with.
        await _cancel_all([t for t in self._tasks if t is not self._recv_task]
                          + list(self._commands))
        self._tasks.clear()
        # Releasing a handle is what stops it: the data-plane session closes and the
        # control plane's command queue closes, which ends its node and then its recv().
        # A collection after each catches what only a reference cycle still holds (an
        # error a command raised keeps the frames it passed through).
        self.data_plane = None
        gc.collect()
        self.handle = None
        gc.collect()
        recv, self._recv_task = self._recv_task, None
        if recv is None or recv.done():
            return  # never started, or it ended by itself and wait_stopped said so
        done, _ = await asyncio.wait([recv], timeout=self.close_seconds)
        if not done:
            log.warning("the control plane was still running %g s after it was released; "
                        "cancelling its receive", self.close_seconds)
            recv.cancel()
            await asyncio.wait([recv])
        if not recv.cancelled() and recv.exception() is not None:
            log.warning("the control plane ended with an error while stopping",
                        exc_info=recv.exception())

    # --- tasks -----------------------------------------------------------------------

    async def _ask(self, command, *, control: bool = True):
        """Awaits a command, unless the receive loop (which is what carries a control-
        plane command out) ends first: then the answer would never come. The command
        runs as a task close() can find and cancel, since it holds its handle."""
        task = asyncio.ensure_future(command)
        self._commands.add(task)
        task.add_done_callback(self._commands.discard)
        recv = self._recv_task if control else None
        try:
            await asyncio.wait([task] if recv is None else [task, recv],
                               return_when=asyncio.FIRST_COMPLETED)
        finally:
            task.cancel()  # nothing once it is done; else nobody waits for the answer
        if task.done():
            if task.cancelled():
                raise NodeStopped("the node is stopping")
            return task.result()
        assert recv is not None  # the wait ended, and not by the command: so by the loop
        if not recv.cancelled():
            recv.result()  # raises what ended the loop
        raise NodeStopped("the control plane has stopped")

    def _spawn(self, coroutine, name: str) -> asyncio.Task:
        task = asyncio.get_running_loop().create_task(coroutine, name=name)
        self._tasks.append(task)
        return task

    async def _recv_loop(self) -> None:
        while True:
            if self.handle is None:
                return  # released by close() just as an event came in
            try:
                # No local name for the handle: this frame must not keep it alive.
                event = await self.handle.recv()
            except ConnectionError:
                if self._closing:
                    return  # we let go of the handle: this is the end we asked for
                raise NodeStopped("the control plane has stopped") from None
            try:
                self.state.apply(event)
            except Exception:
                # A surprise in our bookkeeping must not stall the node.
                log.exception("could not record a control-plane event")

    async def _data_loop(self) -> None:
        # A session subscribed to a key also gets its own publications on it, and a
        # sample does not say who sent it: our own data-plane messages count as
        # received too.
        while True:
            try:
                sample = await self.data_plane.recv()
            except Exception:
                if not self._closing:
                    log.exception("the data plane stopped delivering samples")
                return
            self.state.record_data_sample(sample.topic, sample.data)

    async def _watch(self) -> None:
        while True:
            await asyncio.sleep(WATCH_INTERVAL_SECONDS)
            try:
                self.state.set_listen_addresses(await self.handle.listen_addresses())
                if self.data_plane is not None:
                    await self._refresh_data_plane()
            except ConnectionError:
                return  # the receive loop reports the end
            except Exception:
                log.exception("could not refresh the node's addresses")

    async def _refresh_data_plane(self) -> None:
        connect = []
        if self.data_connect:
            linked = {_locator(d) for d in await self.data_plane.link_destinations()}
            for endpoint in self.data_connect:
                connect.append((endpoint, bool(linked & await _locators_of(endpoint))))
        self.state.set_data_plane(
            peers=await self.data_plane.zenoh_connected_peer_count(),
            scouting_address=self.data_plane.scouting_address(),
            locators=await self.data_plane.listen_addresses(),
            topics=self.data_topics,
            connect=connect,
        )


# How long one look-up of a connect endpoint's host name may take before its link is
# shown as down for this round; the watch loop must not stall on a slow resolver.
RESOLVE_SECONDS = 1.0


def _locator(text: str) -> str:
    """A locator or endpoint without its metadata ("?...") and configuration ("#...")
    parts: what Zenoh reports for a link's far end."""
    return text.split("#", 1)[0].split("?", 1)[0]


async def _locators_of(endpoint: str) -> set[str]:
    """The locators a link to `endpoint` may show as its far end: the endpoint itself
    and, when it names its host by name, the host's addresses with the same port."""
    locator = _locator(endpoint)
    protocol, _, address = locator.partition("/")
    host, sep, port = address.rpartition(":")
    if not sep or not host or not port.isdigit():
        return {locator}
    if host.startswith("["):
        return {locator}  # an IPv6 literal
    try:
        ipaddress.ip_address(host)
        return {locator}
    except ValueError:
        pass
    try:
        infos = await asyncio.wait_for(
            asyncio.get_running_loop().getaddrinfo(host, int(port), type=socket.SOCK_STREAM),
            RESOLVE_SECONDS)
    except (TimeoutError, OSError):
        return {locator}
    found = {locator}
    for family, _, _, _, sockaddr in infos:
        ip = sockaddr[0]
        found.add(f"{protocol}/[{ip}]:{port}" if family == socket.AF_INET6 else
                  f"{protocol}/{ip}:{port}")
    return found


async def _cancel_all(tasks) -> None:
    """Cancels the tasks and waits until each has ended. asyncio.wait rather than
    awaiting each keeps a cancellation of the caller its own."""
    for task in tasks:
        task.cancel()
    if tasks:
        await asyncio.wait(tasks)
    for task in tasks:
        # A cancelled task keeps its CancelledError until asked for it, and the frames in
        # that traceback (a command's among them) would keep a handle alive.
        try:
            task.exception()
        except asyncio.CancelledError:
            pass
