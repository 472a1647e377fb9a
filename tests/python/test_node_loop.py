"""The node's receive loop and commands when the control plane misbehaves or ends."""

import asyncio

import pytest

from standin import StandInControlPlane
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
