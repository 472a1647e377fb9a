"""Samples per second and round-trip latency through Python on one asyncio loop:
ZenohHandle against eclipse-zenoh's own Python binding on the same mutual-TLS setup
(the certificates this process's cluster key derives), measured side by side in one
run, plus where our per-message time goes.

    python bench/python/zenoh_bridge.py [build/python]
"""

import asyncio
import base64
import json
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build/python"))

import zenoh  # noqa: E402
import tavix_bridge_probe as probe  # noqa: E402
from tavix_bindings import ZenohHandle  # noqa: E402

CASES = [(1024, 20_000), (1 << 20, 300)]
PINGS = 2_000
# How far a publisher may run ahead of its reader, for both stacks. A publish of ours
# that finds room in the session's put queue completes at once, so nothing else paces
# it; a reader that falls a whole inbound queue (4096) behind loses samples by design,
# and this compares throughput, not that.
WINDOW = 2048
ROUNDS = 2  # alternate the two stacks, keep each one's best


# --- ours --------------------------------------------------------------------------------

async def ours_pair():
    a = ZenohHandle(listen_endpoints=["tls/127.0.0.1:0"])
    b = ZenohHandle(connect_endpoints=await a.listen_addresses())
    while await b.zenoh_connected_peer_count() < 1:
        await asyncio.sleep(0.02)
    return a, b


async def ours_ready(pub, sub, topic):
    await sub.zenoh_subscribe(topic)
    while True:
        await pub.zenoh_publish(topic, b"")
        try:
            async with asyncio.timeout(0.2):
                await sub.recv()
            break
        except TimeoutError:
            pass
    # Let stray probes arrive, then drop them.
    await asyncio.sleep(0.3)
    while True:
        try:
            async with asyncio.timeout(0.05):
                await sub.recv()
        except TimeoutError:
            return


async def ours_throughput(a, b, size, count):
    payload = os.urandom(size)

    received = 0

    async def drain():
        nonlocal received
        for _ in range(count):
            await b.recv()
            received += 1

    start = time.perf_counter()
    reader = asyncio.ensure_future(drain())
    for i in range(count):
        # Finishes at once while the session's put queue has room: the reader runs only
        # when this loop yields, as with eclipse-zenoh's synchronous put below.
        await a.zenoh_publish("bench", payload)
        if i % 64 == 0:
            await asyncio.sleep(0)
        while i - received > WINDOW:
            await asyncio.sleep(0)
    await asyncio.wait_for(reader, 120)
    return time.perf_counter() - start


async def ours_latency(a, b):
    samples = []
    for _ in range(PINGS):
        t0 = time.perf_counter()
        await a.zenoh_publish("ping", b"x")
        await b.recv()
        await b.zenoh_publish("pong", b"y")
        await a.recv()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


async def ours():
    a, b = await ours_pair()
    await ours_ready(a, b, "bench")
    await ours_ready(a, b, "ping")
    await ours_ready(b, a, "pong")
    rates = {size: count / await ours_throughput(a, b, size, count) for size, count in CASES}
    return rates, await ours_latency(a, b)


# --- eclipse-zenoh -------------------------------------------------------------------------

def b64(text):
    return json.dumps(base64.b64encode(text.encode()).decode())


def eclipse_session(listen, connect):
    ca, cert, key, _ = probe.cluster_trust()
    conf = zenoh.Config()
    for path, value in [
        ("mode", '"peer"'),
        ("scouting/multicast/enabled", "false"),
        ("listen/endpoints", json.dumps(listen)),
        ("connect/endpoints", json.dumps(connect)),
        ("transport/link/tls/root_ca_certificate_base64", b64(ca)),
        ("transport/link/tls/listen_certificate_base64", b64(cert)),
        ("transport/link/tls/listen_private_key_base64", b64(key)),
        ("transport/link/tls/connect_certificate_base64", b64(cert)),
        ("transport/link/tls/connect_private_key_base64", b64(key)),
        ("transport/link/tls/enable_mtls", "true"),
        ("transport/link/tls/verify_name_on_connect", "false"),
        ("transport/unicast/max_links", "1"),
        # Same-host peers would otherwise move large payloads through shared memory,
        # not through the TLS link this compares.
        ("transport/shared_memory/enabled", "false"),
    ]:
        conf.insert_json5(path, value)
    return zenoh.open(conf)


class EclipseSub:
    """A subscriber whose samples reach the loop the way an asyncio program gets them:
    the callback (on Zenoh's thread) hands each payload over with call_soon_threadsafe."""

    def __init__(self, session, topic, loop):
        self.queue = asyncio.Queue()
        put = self.queue.put_nowait
        self.sub = session.declare_subscriber(
            topic, lambda s: loop.call_soon_threadsafe(put, s.payload.to_bytes()))

    async def recv(self):
        return await self.queue.get()


async def eclipse():
    loop = asyncio.get_running_loop()
    with socket.socket() as s:  # a free port for the listener
        s.bind(("127.0.0.1", 0))
        locator = f"tls/127.0.0.1:{s.getsockname()[1]}"
    a = eclipse_session([locator], [])
    b = eclipse_session([], [locator])
    await asyncio.sleep(1.0)
    pub_a = {t: a.declare_publisher(t, congestion_control=zenoh.CongestionControl.BLOCK)
             for t in ("bench", "ping")}
    pub_b = b.declare_publisher("pong", congestion_control=zenoh.CongestionControl.BLOCK)
    sub_b = EclipseSub(b, "bench", loop)
    ping_b = EclipseSub(b, "ping", loop)
    pong_a = EclipseSub(a, "pong", loop)
    for pub, sub in ((pub_a["bench"], sub_b), (pub_a["ping"], ping_b), (pub_b, pong_a)):
        while True:
            pub.put(b"")
            try:
                async with asyncio.timeout(0.2):
                    await sub.recv()
                break
            except TimeoutError:
                pass
    await asyncio.sleep(0.3)
    for sub in (sub_b, ping_b, pong_a):
        while not sub.queue.empty():
            sub.queue.get_nowait()

    rates = {}
    for size, count in CASES:
        payload = os.urandom(size)

        received = 0

        async def drain(count: int = count) -> None:
            nonlocal received
            for _ in range(count):
                await sub_b.recv()
                received += 1

        start = time.perf_counter()
        reader = asyncio.ensure_future(drain())
        for i in range(count):
            pub_a["bench"].put(payload)
            if i % 64 == 0:
                await asyncio.sleep(0)  # let the reader run, as an asyncio program would
            while i - received > WINDOW:
                await asyncio.sleep(0)
        await asyncio.wait_for(reader, 120)
        rates[size] = count / (time.perf_counter() - start)

    samples = []
    for _ in range(PINGS):
        t0 = time.perf_counter()
        pub_a["ping"].put(b"x")
        await ping_b.recv()
        pub_b.put(b"y")
        await pong_a.recv()
        samples.append(time.perf_counter() - t0)
    latency = statistics.median(samples)
    a.close()
    b.close()
    return rates, latency


# --- where our time goes ----------------------------------------------------------------

async def breakdown():
    # A 1 KiB publish on a topic nobody subscribes to: with room in the session's put
    # queue it finishes without leaving this thread, so this is the bridge's own share
    # (argument checks, the coroutine object, the payload copy, queueing the put).
    h = ZenohHandle()
    payload = os.urandom(1024)
    await h.zenoh_publish("nobody", payload)  # declares the publisher
    quick = []
    for _ in range(20):
        t0 = time.perf_counter()
        for _ in range(100):
            await h.zenoh_publish("nobody", payload)
        quick.append((time.perf_counter() - t0) / 100)
        await asyncio.sleep(0.01)  # the queue drains meanwhile
    del h
    n = 20_000
    t0 = time.perf_counter()
    for _ in range(n):
        await probe.sleep(0.0)  # a native coroutine whose body is a zero timer
    coro = (time.perf_counter() - t0) / n
    t0 = time.perf_counter()
    for _ in range(n):
        await probe.sleep_future(0.0)
    fut = (time.perf_counter() - t0) / n
    data = os.urandom(1 << 20)
    t0 = time.perf_counter()
    for _ in range(200):
        bytes(bytearray(data))
    copy_mib = (time.perf_counter() - t0) / 200
    return statistics.median(quick), coro, fut, copy_mib


async def main():
    best_ours, best_eclipse = ({}, float("inf")), ({}, float("inf"))
    for _ in range(ROUNDS):
        e_rates, e_lat = await eclipse()
        o_rates, o_lat = await ours()
        best_eclipse = ({s: max(r, best_eclipse[0].get(s, 0)) for s, r in e_rates.items()},
                        min(e_lat, best_eclipse[1]))
        best_ours = ({s: max(r, best_ours[0].get(s, 0)) for s, r in o_rates.items()},
                     min(o_lat, best_ours[1]))
    print(f"{'payload':>8} {'ours msg/s':>12} {'eclipse msg/s':>14} {'ours/eclipse':>13}")
    for size, _ in CASES:
        o, e = best_ours[0][size], best_eclipse[0][size]
        print(f"{size:>8} {o:>12.0f} {e:>14.0f} {o / e:>12.0%}")
    o, e = best_ours[1], best_eclipse[1]
    print(f"round trip (1 B each way, median of {PINGS}): ours {o * 1e6:.0f} us, "
          f"eclipse-zenoh {e * 1e6:.0f} us, ratio {e / o:.0%} of eclipse's speed")
    quick, coro, fut, copy_mib = await breakdown()
    print(f"bridge alone: a 1 KiB publish that finds room {quick * 1e6:.1f} us; "
          f"a coroutine that waits {coro * 1e6:.1f} us, recv-style future "
          f"{fut * 1e6:.1f} us (event-loop hand-off + posting lane + runtime hop); "
          f"1 MiB payload copy {copy_mib * 1e6:.0f} us")


if __name__ == "__main__":
    asyncio.run(main())
