"""Helpers for the data-plane tests: two members linked over loopback TLS, waiting for a
condition, draining the warm-up samples that prove a subscription has propagated."""

import asyncio
import time

from tavix_bindings import ZenohHandle

LOOPBACK = ["tls/127.0.0.1:0"]
WARMUP = b"\x00warmup"


async def eventually(probe, expected, timeout=20.0):
    """Awaits probe() (a coroutine factory) until it returns `expected`."""
    deadline = time.monotonic() + timeout
    while True:
        value = await probe()
        if value == expected or time.monotonic() > deadline:
            return value
        await asyncio.sleep(0.05)


async def linked_pair():
    """A listening member and one connected to it, both of this process's cluster."""
    a = ZenohHandle(listen_endpoints=LOOPBACK)
    b = ZenohHandle(connect_endpoints=await a.listen_addresses())
    assert await eventually(b.zenoh_connected_peer_count, 1) == 1
    assert await eventually(a.zenoh_connected_peer_count, 1) == 1
    return a, b


async def subscribed(publisher, subscriber, topic, timeout=20.0):
    """Subscribes, then publishes numbered warm-up samples until the latest one comes
    back: from then on nothing stale is in flight and every later sample arrives."""
    await subscriber.zenoh_subscribe(topic)
    deadline = time.monotonic() + timeout
    n = 0
    while True:
        n += 1
        marker = WARMUP + n.to_bytes(4, "big")
        await publisher.zenoh_publish(topic, marker)
        try:
            async with asyncio.timeout(0.3):
                while (await subscriber.recv()).data != marker:
                    pass
            return
        except TimeoutError:
            assert time.monotonic() < deadline, "subscription never propagated"
