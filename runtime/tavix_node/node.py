"""The running node: the control-plane handle with its one receive loop, the optional
data-plane session, and the state they feed.

The control plane only makes progress while a `recv()` is pending, so exactly one task
awaits it for the node's whole life; every command (subscribe, publish, listen
addresses) would otherwise wait forever. The handles are passed in, so tests can stand
in for them.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging

from .state import OVERLAY_DATA_PLANE, NodeState, overlay_of

# How often listen addresses (interfaces come and go) and the data-plane link count
# are looked at again; the page and /metrics show what the last look found.
WATCH_INTERVAL_SECONDS = 2.0

log = logging.getLogger("tavix.node")


class PublishRefused(Exception):
    """A publish the network refused: `kind` is one of the state's error kinds."""

    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind


class NodeStopped(Exception):
    """The control plane ended under us (its event stream closed)."""


class Node:
    def __init__(self, handle, state: NodeState, *, topics=(), data_plane=None, data_topics=()):
        self.handle = handle
        self.state = state
        self.topics = list(topics)
        self.data_plane = data_plane
        self.data_topics = list(data_topics)
        self._tasks: list[asyncio.Task] = []
        self._recv_task: asyncio.Task | None = None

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
        returns the overlay it went out on. Raises PublishRefused."""
        if plane == "data":
            if self.data_plane is None:
                raise PublishRefused("data_plane_off", "the data plane is off on this node")
            overlay = OVERLAY_DATA_PLANE
            send = self.data_plane.zenoh_publish
        else:
            overlay = overlay_of(topic)
            send = self.handle.gossipsub_publish
        try:
            await send(topic, data)
        except ConnectionError:
            raise NodeStopped("the control plane has stopped") from None
        except Exception as e:
            kind = self.state.record_publish_error(overlay, e)
            raise PublishRefused(kind, str(e)) from None
        self.state.record_published(overlay, topic, data)
        return overlay

    async def close(self) -> None:
        for task in self._tasks:
            task.cancel()
        for task in self._tasks:
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        self._tasks.clear()
        # Releasing the handles stops the control-plane node (its command queue closes)
        # and closes the data-plane session.
        self.handle = None
        self.data_plane = None

    # --- tasks -----------------------------------------------------------------------

    async def _ask(self, command):
        """Awaits a control-plane command, unless the receive loop (which is what carries
        the command out) ends first: then the answer would never come."""
        task = asyncio.ensure_future(command)
        await asyncio.wait([task, self._recv_task], return_when=asyncio.FIRST_COMPLETED)
        if task.done():
            return task.result()
        task.cancel()
        self._recv_task.result()  # raises what ended the loop
        raise NodeStopped("the control plane has stopped")

    def _spawn(self, coroutine, name: str) -> asyncio.Task:
        task = asyncio.get_running_loop().create_task(coroutine, name=name)
        self._tasks.append(task)
        return task

    async def _recv_loop(self) -> None:
        while True:
            try:
                event = await self.handle.recv()
            except ConnectionError:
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
        self.state.set_data_plane(
            peers=await self.data_plane.zenoh_connected_peer_count(),
            scouting_address=self.data_plane.scouting_address(),
            locators=await self.data_plane.listen_addresses(),
            topics=self.data_topics,
        )
