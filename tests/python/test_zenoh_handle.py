"""ZenohHandle and ZenohMessage: their Python shape, argument rules, and two members of
one cluster exchanging samples over loopback TLS."""

import asyncio
import gc
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import tavix_bindings
from tavix_bindings import ZenohHandle, ZenohMessage
from zenoh_util import LOOPBACK, eventually, linked_pair, subscribed

pytestmark = pytest.mark.timeout(120)

HANDLE_DOC = (
    "Handle to the Zenoh peer session backing the data plane (Phase 1).\n\n"
    "Separate from [`PyNetworkingHandle`] (libp2p): only the DATA topic is routed\n"
    "here when the `zenoh_data_plane` flag is on. Methods mirror the gossipsub\n"
    "surface (subscribe / publish / recv) so the Python `Router` can treat it as\n"
    "an alternate transport backend."
)
MESSAGE_DOC = (
    "One inbound Zenoh sample handed to Python: the key (topic) it arrived on and\n"
    "its raw payload. Mirrors the `Message` arm of [`PyFromSwarm`]; the data-plane\n"
    "consumer demuxes by the `command_id` carried inside `data`."
)


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "member, signature, doc",
    [
        ("recv", "(self, /)", "Await the next inbound `(topic, data)` sample."),
        ("listen_addresses", "(self, /)",
         "Return actual bound data-plane locators without changing connectivity."),
        ("zenoh_subscribe", "(self, /, topic)", "Subscribe to a Zenoh key (topic). Idempotent."),
        ("zenoh_publish", "(self, /, topic, data)",
         "Publish `data` on a Zenoh key (Reliable + Block + single priority)."),
        ("zenoh_connected_peer_count", "(self, /)",
         "Count the cluster members this session holds an authenticated transport to.\n\n"
         "Zero while cluster peers advertise Zenoh means this node's data plane\n"
         "is isolated (its remote streams will fail) even though the libp2p\n"
         "control plane is healthy; Python advertises the count so cluster\n"
         "health can say so instead of streams dying silently. Links whose peer\n"
         "does not present the cluster's member certificate never count."),
        ("link_destinations", "(self, /)",
         "Return the far-end locators of the links whose peer presented the cluster's\n"
         "member certificate: a connect endpoint is up while it is among them."),
        ("scouting_address", "(self, /)",
         "Multicast scouting address (`224.0.0.224:<port>`), or None when off.\n\n"
         "The port derives from the cluster key, so each cluster scouts on its\n"
         "own port; operators open it (UDP) in host firewalls. Not secret."),
    ],
)
def test_method_signatures_and_docstrings(member, signature, doc):
    method = getattr(ZenohHandle, member)
    assert str(inspect.signature(method)) == signature
    assert method.__doc__ == doc


def test_class_shapes():
    assert str(inspect.signature(ZenohHandle)) == (
        "(listen_endpoints=None, connect_endpoints=None, namespace=None, multicast_scouting=False)"
    )
    assert ZenohHandle.__doc__ == HANDLE_DOC
    assert ZenohMessage.__doc__ == MESSAGE_DOC
    assert not hasattr(ZenohMessage, "__match_args__")
    with pytest.raises(TypeError):
        ZenohMessage()
    for name in ("NoPeersSubscribedToTopicError", "AllQueuesFullError", "MessageTooLargeError"):
        assert str(inspect.signature(getattr(tavix_bindings, name))) == "(*args)"


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"listen_endpoints": "tls/127.0.0.1:0"}, "listen_endpoints"),
        ({"connect_endpoints": "tls/127.0.0.1:7447"}, "connect_endpoints"),
        ({"listen_endpoints": [b"tls/127.0.0.1:0"]}, "listen_endpoints"),
        ({"connect_endpoints": 7447}, "connect_endpoints"),
        ({"namespace": b"ns"}, "namespace"),
        ({"multicast_scouting": 1}, "multicast_scouting"),
    ],
)
def test_constructor_argument_rules(kwargs, param):
    with pytest.raises(TypeError) as info:
        ZenohHandle(**kwargs)
    assert param in str(info.value)
    if isinstance(next(iter(kwargs.values())), str):
        assert "a str is not taken as a list of texts" in str(info.value)


def test_open_failure_is_runtime_error_with_the_session_text():
    with pytest.raises(RuntimeError) as info:
        ZenohHandle(listen_endpoints=["tcp/127.0.0.1:0"])
    assert str(info.value) == 'zenoh data-plane endpoint "tcp/127.0.0.1:0" must use the tls/ transport'


def test_default_handle_and_coroutine_surface():
    async def main():
        h = ZenohHandle()
        assert h.scouting_address() is None
        assert await h.zenoh_connected_peer_count() == 0
        coros = [h.listen_addresses(), h.zenoh_subscribe("t"), h.zenoh_publish("t", b"x"),
                 h.zenoh_connected_peer_count()]
        assert [c.__qualname__ for c in coros] == [
            "ZenohHandle.listen_addresses", "ZenohHandle.zenoh_subscribe",
            "ZenohHandle.zenoh_publish", "ZenohHandle.zenoh_connected_peer_count"]
        assert [c.__name__ for c in coros] == [
            "listen_addresses", "zenoh_subscribe", "zenoh_publish", "zenoh_connected_peer_count"]
        for c in coros:
            c.close()
        # Wrong types fail at the call, before any coroutine exists.
        for call in (lambda: h.zenoh_publish("t", bytearray(b"x")),
                     lambda: h.zenoh_publish("t", memoryview(b"x")),
                     lambda: h.zenoh_publish(b"t", b"x"),
                     lambda: h.zenoh_subscribe(1)):
            with pytest.raises(TypeError):
                call()

    run(main())


def test_recv_without_a_running_loop_raises_at_once():
    h = ZenohHandle()
    with pytest.raises(RuntimeError, match="no running event loop"):
        h.recv()


def test_listen_port_zero_reports_the_chosen_port():
    async def main():
        h = ZenohHandle(listen_endpoints=LOOPBACK)
        addresses = await h.listen_addresses()
        assert len(addresses) == 1
        host, port = addresses[0].rsplit(":", 1)
        assert host == "tls/127.0.0.1"
        assert 0 < int(port) < 65536

    run(main())


def test_samples_flow_once_in_order_and_large_ones_both_ways():
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "data/one")
        assert await b.zenoh_subscribe("data/one") is None  # a second time changes nothing

        # An unawaited publish and a refused bytearray send nothing.
        a.zenoh_publish("data/one", b"never")
        with pytest.raises(TypeError):
            a.zenoh_publish("data/one", bytearray(b"refused"))

        first, second = b.recv(), b.recv()  # awaited together, served in queue order
        assert await a.zenoh_publish("data/one", b"1") is None
        await a.zenoh_publish("data/one", b"2")
        got = await asyncio.gather(first, second)
        assert [(m.topic, m.data) for m in got] == [("data/one", b"1"), ("data/one", b"2")]
        assert isinstance(got[0], ZenohMessage)
        # Each sample once, despite the double subscription.
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.5):
                await b.recv()

        await subscribed(b, a, "data/two")
        big = os.urandom(4 * 1024 * 1024)
        await a.zenoh_publish("data/one", big)
        assert (await b.recv()).data == big
        await b.zenoh_publish("data/two", big[::-1])
        assert (await a.recv()).data == big[::-1]

    run(main())


def test_queued_publishes_finish_at_once_keep_their_order_and_outlive_the_handle():
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "seq")
        # The topic has its publisher and the put queue has room: the coroutine is done
        # at its first step, without waiting for the event loop.
        step = a.zenoh_publish("seq", (0).to_bytes(4, "big"))
        with pytest.raises(StopIteration):
            step.send(None)
        count = 3000  # below the receiving queue's capacity: nothing may be dropped
        for n in range(1, count):
            await a.zenoh_publish("seq", n.to_bytes(4, "big"))
        del a  # the puts still queued keep the session up until they are out
        gc.collect()
        got = []
        async with asyncio.timeout(30):
            while len(got) < count:
                got.append(int.from_bytes((await b.recv()).data, "big"))
        assert got == list(range(count))

    run(main())


def test_a_loop_flooding_publishes_still_gets_its_own_samples():
    # Publishes that find room finish without the loop ever waiting, so the loop keeps
    # the interpreter lock; the samples coming back to this same loop must still be
    # handed to its reader in time, before a whole inbound queue (4096) piles up.
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "flood")
        count = 30_000
        received = 0

        async def drain():
            nonlocal received
            while received < count:
                await b.recv()
                received += 1

        reader = asyncio.ensure_future(drain())
        payload = b"f" * 1024
        for i in range(count):
            await a.zenoh_publish("flood", payload)
            if i % 64 == 0:
                await asyncio.sleep(0)
        try:
            async with asyncio.timeout(30):
                await reader
        except TimeoutError:
            pytest.fail(f"{count - received} of {count} samples never reached the reader")

    run(main())


def test_recv_under_an_expired_timeout_leaves_the_handle_usable():
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "t")
        for _ in range(3):
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.05):
                    await b.recv()
        # Queued while no recv waits, then taken: the cancelled waits left the queue
        # accepting samples.
        await a.zenoh_publish("t", b"after")
        await asyncio.sleep(0.3)
        async with asyncio.timeout(10):
            assert (await b.recv()).data == b"after"

    run(main())


def test_peer_count_counts_members_only():
    async def main():
        a = ZenohHandle(listen_endpoints=LOOPBACK)
        assert await a.zenoh_connected_peer_count() == 0
        addresses = await a.listen_addresses()
        # A node of another cluster (its own process: the key is per process) dials in.
        stranger = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(f"""
                import asyncio, sys
                from tavix_bindings import ZenohHandle
                async def main():
                    h = ZenohHandle(connect_endpoints={addresses!r})
                    await asyncio.sleep(3)
                    print(await h.zenoh_connected_peer_count())
                asyncio.run(main())
            """)],
            env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE="another-cluster"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for _ in range(30):
            assert await a.zenoh_connected_peer_count() == 0
            await asyncio.sleep(0.1)
        out, err = await asyncio.to_thread(stranger.communicate, timeout=60)
        assert stranger.returncode == 0, err
        assert out.strip() == "0"

        member = ZenohHandle(connect_endpoints=addresses)
        assert await eventually(a.zenoh_connected_peer_count, 1) == 1
        del member

    run(main())


def test_link_destinations_name_the_endpoint_a_member_dialled():
    async def main():
        a, b = await linked_pair()
        [listening] = await a.listen_addresses()
        # B dialled A's listener: that is its link's far end. A's far end is B's
        # ephemeral port, never a listener of B's.
        assert await b.link_destinations() == [listening]
        [inbound] = await a.link_destinations()
        assert inbound.startswith("tls/127.0.0.1:") and inbound != listening
        coroutine = a.link_destinations()
        assert coroutine.__qualname__ == "ZenohHandle.link_destinations"
        coroutine.close()

        # Nothing answers there: the session keeps dialling and shows no link.
        lonely = ZenohHandle(connect_endpoints=["tls/127.0.0.1:9"])
        assert await lonely.link_destinations() == []

    run(main())
