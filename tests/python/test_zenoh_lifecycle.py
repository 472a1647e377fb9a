"""Letting go of a ZenohHandle while work is outstanding: pending recv, publishes in
flight, another thread, interpreter exit; and no growth over many round trips."""

import asyncio
import gc
import resource
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import pytest

from zenoh_util import eventually, linked_pair, subscribed

pytestmark = pytest.mark.timeout(180)


def test_release_with_pending_recv_and_publishes_in_flight():
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "t")
        pending = asyncio.ensure_future(b.recv())
        publishes = [asyncio.ensure_future(a.zenoh_publish("t", b"x" * 1024)) for _ in range(50)]
        del a  # the coroutines keep the handle alive until they finish
        gc.collect()
        await asyncio.gather(*publishes)
        assert (await pending).data == b"x" * 1024
        for _ in range(49):
            assert (await b.recv()).data == b"x" * 1024
        # The recv task holds its own share of the session: releasing b while another
        # recv waits leaves the session up until that recv is cancelled.
        waiting = asyncio.ensure_future(b.recv())
        await asyncio.sleep(0.05)
        del b
        gc.collect()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting

    asyncio.run(main())


def test_release_from_another_thread_while_a_peer_waits():
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "t")
        pending = asyncio.ensure_future(b.recv())
        holder = [a]
        del a
        t = threading.Thread(target=holder.clear)  # the last reference goes on that thread
        t.start()
        await asyncio.to_thread(t.join)
        # b's side sees the member leave, and its pending recv is still just waiting.
        assert await eventually(b.zenoh_connected_peer_count, 0) == 0
        assert not pending.done()
        pending.cancel()

    asyncio.run(main())


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    from tavix_bindings import ZenohHandle

    KEEP = []

    async def main():
        a = ZenohHandle(listen_endpoints=["tls/127.0.0.1:0"])
        b = ZenohHandle(connect_endpoints=await a.listen_addresses())
        await b.zenoh_subscribe("t")
        KEEP.extend([a, b, asyncio.ensure_future(b.recv())])
        for _ in range(20):
            KEEP.append(asyncio.ensure_future(a.zenoh_publish("t", b"y" * 65536)))
        await asyncio.sleep(0.2)
        print("leaving", flush=True)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    # The loop stays open with a recv pending and the handles live in a global.
    sys.exit(0)
    """
)


def test_interpreter_exit_with_work_outstanding_neither_hangs_nor_crashes():
    out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "leaving"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr, out.stderr


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_no_growth_over_100k_round_trips():
    async def main():
        a, b = await linked_pair()
        await subscribed(a, b, "leak")
        payload = b"z" * 256

        async def rounds(n):
            for _ in range(n):
                await a.zenoh_publish("leak", payload)
                msg = await b.recv()
                assert msg.data == payload

        tracemalloc.start()
        await rounds(10_000)  # caches, free lists and Zenoh's buffers settle first
        gc.collect()
        before_py = tracemalloc.get_traced_memory()[0]
        before_rss = rss_kib()
        await rounds(100_000)
        gc.collect()
        after_py = tracemalloc.get_traced_memory()[0]
        after_rss = rss_kib()
        tracemalloc.stop()
        print(f"python heap {before_py} -> {after_py} B, rss {before_rss} -> {after_rss} KiB")
        # A leaked object per round trip would be several MB here.
        assert after_py - before_py < 200_000
        assert after_rss - before_rss < 8 * 1024

    asyncio.run(main())
