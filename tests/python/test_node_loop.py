"""The node's receive loop and commands when the control plane misbehaves or ends, and
how the node stops its planes."""

import asyncio
import logging
import time
import weakref

import pytest

from standin import StandInControlPlane, StandInDataPlane
from tavix_bindings import PyFromSwarm
from tavix_node.node import Node, NodeStopped
from tavix_node.state import NodeState

pytestmark = pytest.mark.timeout(30)

PEER = "12D3KooWPeerPeerPeerPeerPeerPeerPeerPeerPeerPeerPeer"


class EndingControlPlane(StandInControlPlane):
    """Its event stream ends (as when the native node goes away) once `end` is set;
    commands sent meanwhile are never answered, as nothing carries them out."""

    def __init__(self):
        super().__init__()
        self.end = asyncio.Event()
        self.answering = True

    async def recv(self):
        getter = asyncio.ensure_future(self.events.get())
        ender = asyncio.ensure_future(self.end.wait())
        done, _ = await asyncio.wait([getter, ender], return_when=asyncio.FIRST_COMPLETED)
        if ender in done:
            getter.cancel()
            self.answering = False
            raise ConnectionError("Receiver channel closed unexpectedly")
        ender.cancel()
        return getter.result()

    async def gossipsub_subscribe(self, topic):
        await asyncio.Event().wait()  # never answered: the node ends first

    async def gossipsub_publish(self, topic, data):
        if not self.answering:
            raise ConnectionError("Receiver channel closed unexpectedly")
        await super().gossipsub_publish(topic, data)


def test_start_gives_up_when_the_control_plane_ends_before_answering():
    async def body():
        control = EndingControlPlane()
        node = Node(control, NodeState("self"), topics=["tavix-test"])
        starting = asyncio.ensure_future(node.start())
        await asyncio.sleep(0.05)
        control.end.set()
        with pytest.raises(NodeStopped):
            await asyncio.wait_for(starting, 5)
        await node.close()
    asyncio.run(body())


def test_the_loop_survives_a_surprise_and_reports_the_end_of_the_node():
    async def body():
        control = EndingControlPlane()
        control.gossipsub_subscribe = StandInControlPlane.gossipsub_subscribe.__get__(control)
        state = NodeState("self")
        node = Node(control, state, topics=["tavix-test"])
        await node.start()
        control.events.put_nowait("not an event")  # a bookkeeping error is logged, not fatal
        control.events.put_nowait(PyFromSwarm.Connection(PEER, True, "10.0.0.2", 4001))
        for _ in range(100):
            if state.connected_peer_count():
                break
            await asyncio.sleep(0.01)
        assert state.connected_peer_count() == 1

        waiting = asyncio.ensure_future(node.wait_stopped())
        await asyncio.sleep(0.05)
        assert not waiting.done()
        control.end.set()
        with pytest.raises(NodeStopped):
            await asyncio.wait_for(waiting, 5)
        with pytest.raises(NodeStopped):
            await node.publish("control", "tavix-test", b"too late")
        assert state.publish_errors == {}  # the node's end is not a refused publish
        await node.close()
    asyncio.run(body())


class JournalingControlPlane(StandInControlPlane):
    """Writes into `journal` when it is released and how each recv() ended; publishes
    to "hang" are never answered."""

    def __init__(self, journal):
        super().__init__()
        self.journal = journal
        weakref.finalize(self, journal.append, "control plane released")

    def recv(self):
        pending = super().recv()
        journal = self.journal  # the callback must not keep the handle alive
        pending.add_done_callback(lambda f: journal.append(how_recv_ended(f)))
        return pending

    async def gossipsub_publish(self, topic, data):
        if topic == "hang":
            await asyncio.Event().wait()
        await super().gossipsub_publish(topic, data)


def how_recv_ended(recv):
    if recv.cancelled():
        return "control recv cancelled"
    if recv.exception() is not None:
        return f"control recv ended: {recv.exception()!r}"
    return "control recv answered"


def node_on_standins(journal, *, close_seconds):
    """A node on journaling stand-ins; it holds the only references to them."""
    return Node(JournalingControlPlane(journal), NodeState("self"), topics=["tavix-test"],
                data_plane=StandInDataPlane(journal), data_topics=["tavix/test"],
                close_seconds=close_seconds)


def test_close_goes_from_the_edge_inward_and_lets_the_control_plane_end_by_itself(caplog):
    async def body():
        journal = []
        node = node_on_standins(journal, close_seconds=20)
        await node.start()
        # Commands in flight when the stop comes, as from the dashboard's form.
        in_flight = [asyncio.ensure_future(node.publish(plane, "hang", b"x"))
                     for plane in ("control", "data")]
        await asyncio.sleep(0.05)
        assert not any(p.done() for p in in_flight)

        await node.close()
        assert journal == ["data recv cancelled", "data plane released", "control plane released",
                           "control recv ended: ConnectionError('Receiver channel closed unexpectedly')"]
        for publish in in_flight:
            with pytest.raises(NodeStopped):
                await publish
        with pytest.raises(NodeStopped):
            await node.publish("control", "tavix-test", b"after the end")

    with caplog.at_level(logging.DEBUG, logger="tavix.node"):
        asyncio.run(body())
    # A stop we asked for is not an error: no NodeStopped, no data-plane traceback.
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_close_cancels_the_control_planes_receive_only_once_the_bound_is_exceeded(caplog):
    async def body():
        journal = []
        node = node_on_standins(journal, close_seconds=0.3)
        leaked = node.handle  # keeps the control plane alive: its recv() cannot end by itself
        await node.start()
        began = time.monotonic()
        await asyncio.wait_for(node.close(), 10)
        assert time.monotonic() - began >= 0.3  # it waited for the bound first
        assert journal[-1] == "control recv cancelled"
        assert "control plane released" not in journal
        del leaked

    with caplog.at_level(logging.DEBUG, logger="tavix.node"):
        asyncio.run(body())
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert warnings == ["the control plane was still running 0.3 s after it was released; "
                        "cancelling its receive"]
