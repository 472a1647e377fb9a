"""A publish held up by a frozen peer waits without the interpreter lock: another
Python thread keeps running meanwhile."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tavix_bindings import ZenohHandle
from zenoh_util import LOOPBACK

pytestmark = pytest.mark.timeout(120)

FROZEN_PEER = textwrap.dedent(
    """
    import asyncio, sys
    from tavix_bindings import ZenohHandle

    async def main():
        h = ZenohHandle(connect_endpoints=sys.argv[1:])
        await h.zenoh_subscribe("bulk")
        while await h.zenoh_connected_peer_count() < 1:
            await asyncio.sleep(0.05)
        await asyncio.sleep(1)  # our subscription reaches the publisher meanwhile
        print("ready", flush=True)
        await asyncio.sleep(3600)

    asyncio.run(main())
    """
)


def count_for(seconds, during=None):
    """Iterations a Python thread manages in `seconds` while `during` runs here."""
    count = 0
    stop = threading.Event()

    def spin():
        nonlocal count
        while not stop.is_set():
            count += 1

    t = threading.Thread(target=spin)
    t.start()
    started = time.monotonic()
    result = during() if during else time.sleep(seconds)
    elapsed = time.monotonic() - started
    stop.set()
    t.join()
    return count / elapsed, result


def test_other_threads_run_while_a_publish_waits_for_a_frozen_peer():
    async def main():
        a = ZenohHandle(listen_endpoints=LOOPBACK)
        peer = subprocess.Popen([sys.executable, "-c", FROZEN_PEER, *await a.listen_addresses()],
                                stdout=subprocess.PIPE, text=True)
        try:
            assert (await asyncio.to_thread(peer.stdout.readline)).strip() == "ready"
            os.kill(peer.pid, signal.SIGSTOP)
            payload = b"p" * (1 << 20)

            async def flood():
                # Publish until one put is held up by the full link (or 10 s pass).
                longest = 0.0
                deadline = time.monotonic() + 10
                while longest < 1.0 and time.monotonic() < deadline:
                    t0 = time.monotonic()
                    await a.zenoh_publish("bulk", payload)
                    longest = max(longest, time.monotonic() - t0)
                return longest

            baseline, _ = count_for(1.0)
            loop = asyncio.get_running_loop()
            during, longest = await loop.run_in_executor(
                None, lambda: count_for(0, lambda: asyncio.run_coroutine_threadsafe(
                    flood(), loop).result()))
            print(f"held-up publish {longest:.2f} s; other thread at {during / baseline:.0%} "
                  f"of its idle rate")
            assert longest >= 1.0, "the frozen peer never held a publish up"
            assert during > 0.3 * baseline
        finally:
            os.kill(peer.pid, signal.SIGKILL)
            peer.wait()

    asyncio.run(main())
