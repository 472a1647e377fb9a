"""Messages per second and round-trip latency through Python between two processes, in
two network namespaces this script makes (needs root): the gossip control plane
(NetworkingHandle) against the same traffic over the data plane (ZenohHandle). The
64-byte flood also gives how many events one recv() loop takes per second.

    sudo python bench/python/networking_bridge.py [build/python]

Each line: stack, message size, how many publishes await their reply at once, messages/s,
MB/s, and the median and 99th percentile round trip of 1 KiB messages.
"""

import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The role processes get the module folder from the orchestrating one, so a bench of
# another build measures that build on both ends.
MODULE_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("--")
                             else os.environ.get("TAVIX_BENCH_MODULE_DIR",
                                                 os.path.join(HERE, "../../build/python")))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.join(HERE, "../../tests/python"))

# (size, count, publishes awaiting their reply at once): one at a time is what a program
# awaiting each publish gets; 64 at once is a program publishing from many tasks.
CASES = [(64, 50_000, 1), (1024, 20_000, 1), (1024, 50_000, 64), (1 << 20, 200, 1)]
PINGS = 1_000
SINK_IP = "10.78.0.2"
ZENOH_PORT = 17447


# --- the two stacks behind one small face ------------------------------------------------

class Gossip:
    def __init__(self, seed: int):
        import tavix_bindings as t
        self.t = t
        self.h = t.NetworkingHandle(t.Keypair.from_bytes(bytes([seed]) * 32), None, 0)
        self.events: asyncio.Queue = asyncio.Queue()
        self.pump = asyncio.ensure_future(self._pump())

    async def _pump(self):
        while True:
            ev = await self.h.recv()
            if isinstance(ev, self.t.PyFromSwarm.Message):
                await self.events.put((ev.topic, ev.data))

    async def subscribe(self, topic):
        await self.h.gossipsub_subscribe(topic)

    async def publish(self, topic, data):
        """Waits out full peer queues and subscriptions still on their way."""
        while True:
            try:
                await self.h.gossipsub_publish(topic, data)
                return
            except (self.t.AllQueuesFullError, self.t.NoPeersSubscribedToTopicError):
                await asyncio.sleep(0.001)

    async def recv(self):
        return await self.events.get()


class Zenoh:
    def __init__(self, role: str):
        from tavix_bindings import ZenohHandle
        endpoint = f"tls/{SINK_IP}:{ZENOH_PORT}"
        self.h = (ZenohHandle(listen_endpoints=[endpoint]) if role == "sink"
                  else ZenohHandle(connect_endpoints=[endpoint]))

    async def subscribe(self, topic):
        await self.h.zenoh_subscribe(topic)

    async def publish(self, topic, data):
        await self.h.zenoh_publish(topic, data)

    async def recv(self):
        m = await self.h.recv()
        return m.topic, m.data


def make(stack: str, role: str):
    return Gossip(2 if role == "sink" else 1) if stack == "gossip" else Zenoh(role)


# --- the two processes --------------------------------------------------------------------

async def sink(stack: str):
    """Answers "ping" with "pong"; counts "bench" messages and reports the count when
    the source marks the end of a batch (gossip may drop under overload: it is counted,
    not waited for)."""
    node = make(stack, "sink")
    for topic in ("ping", "bench"):
        await node.subscribe(topic)
    received = 0
    counted = {}  # batch -> its count, kept to answer a repeated end mark alike
    while True:
        topic, data = await node.recv()
        if topic == "bench":
            received += 1
        elif data == b"stop":
            return
        elif data.startswith(b"end:"):
            batch = data[4:]
            if batch not in counted:
                counted[batch], received = received, 0
            await node.publish("pong", b"ack:%s:%d" % (batch, counted[batch]))
        else:
            await node.publish("pong", data)


async def end_batch(node, batch: bytes) -> int:
    """Marks the end of a batch until the sink answers with its count. A full inbound
    queue drops what comes next, and a mark sent once can be what it drops."""
    while True:
        await node.publish("ping", b"end:" + batch)
        try:
            async with asyncio.timeout(1):
                while True:
                    topic, data = await node.recv()
                    if topic == "pong" and data.startswith(b"ack:" + batch + b":"):
                        return int(data.rsplit(b":", 1)[1])
        except TimeoutError:
            pass


async def source(stack: str):
    node = make(stack, "source")
    print(f"{stack} source up", file=sys.stderr, flush=True)
    await node.subscribe("pong")
    # Ready once a ping comes back (connection made, subscriptions exchanged).
    deadline = time.monotonic() + 60
    while True:
        await node.publish("ping", b"ready?")
        try:
            async with asyncio.timeout(0.5):
                while (await node.recv())[0] != "pong":
                    pass
            break
        except TimeoutError:
            if time.monotonic() > deadline:
                raise
    await asyncio.sleep(0.5)  # stray answers to the readiness probes
    while not node_empty(node):
        await node.recv()

    async def publisher(payload: bytes, n: int):
        for _ in range(n):
            await node.publish("bench", payload)

    results, lost = {}, {}
    for size, count, window in CASES:
        payload = os.urandom(size)
        shares = [count // window + (1 if i < count % window else 0) for i in range(window)]
        start = time.perf_counter()
        await asyncio.gather(*(publisher(payload, n) for n in shares))
        key = f"{size}/{window}"
        got = await end_batch(node, key.encode())
        results[key], lost[key] = got / (time.perf_counter() - start), count - got
        print(f"{stack} {size} B, {window} at once: {results[key]:.0f} msg/s, {lost[key]} lost", file=sys.stderr,
              flush=True)
    samples = []
    probe = os.urandom(1024)
    for _ in range(PINGS):
        t0 = time.perf_counter()
        await node.publish("ping", probe)
        while await node.recv() != ("pong", probe):  # a repeated end mark's answer may come first
            pass
        samples.append(time.perf_counter() - t0)
    await node.publish("ping", b"stop")
    await asyncio.sleep(0.2)
    samples.sort()
    return {"rates": results, "lost": lost, "median_us": statistics.median(samples) * 1e6,
            "p99_us": samples[int(len(samples) * 0.99)] * 1e6}


def node_empty(node) -> bool:
    return node.events.empty() if isinstance(node, Gossip) else True


def run_role():
    role, stack = sys.argv[2], sys.argv[3]
    out = asyncio.run(source(stack) if role == "source" else sink(stack))
    if out is not None:
        print(json.dumps(out), flush=True)


# --- orchestration ------------------------------------------------------------------------

def measure(stack: str, a: str, b: str) -> dict:
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE="bench-networking-bridge", PYTHONPATH=MODULE_DIR,
               TAVIX_BENCH_MODULE_DIR=MODULE_DIR)
    cmd = [sys.executable, os.path.abspath(__file__), "--role"]
    sink_proc = subprocess.Popen(["ip", "netns", "exec", b, *cmd, "sink", stack], env=env)
    time.sleep(0.5)
    out = subprocess.run(["ip", "netns", "exec", a, *cmd, "source", stack], env=env, check=True,
                         stdout=subprocess.PIPE, text=True, timeout=600).stdout
    sink_proc.wait(timeout=30)
    return json.loads(out.strip().splitlines()[-1])


def main():
    from netns import namespace_pair

    print(f"load average at start: {os.getloadavg()}")
    with namespace_pair(f"tvbn{os.getpid() % 10000}") as (a, b):
        for stack in ("gossip", "zenoh"):
            r = measure(stack, a, b)
            for key, rate in r["rates"].items():
                size, window = (int(x) for x in key.split("/"))
                print(f"{stack:6} {size:>8} B {window:>3} at once  {rate:>9.0f} msg/s  {rate * size / 1e6:>8.1f} MB/s"
                      f"  ({r['lost'][key]} lost)")
            print(f"{stack:6} round trip 1 KiB: median {r['median_us']:.0f} us, p99 {r['p99_us']:.0f} us")
    print(f"load average at end: {os.getloadavg()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--role":
        run_role()
    else:
        main()
