#!/usr/bin/env python3
"""Data-plane messages per second and round trip between two sites through a stock Zenoh
router, against the same two data planes on one subnet with no router. Printed as
figures and as ratios (router / direct) for 1 KiB and 1 MiB payloads.

Each side is the runtime's data plane (`tavix_bindings.ZenohHandle`, mutual TLS from the
cluster key, no multicast) in a process of its own inside a network namespace:
  direct   two namespaces on one veth pair; B dials A's listener
  router   site A and site B on two subnets joined by a router namespace (unicast
           forwarding only), where eclipse-zenoh runs in router mode with the
           configuration `tavix-p2p zenoh-router-config` writes; both sites dial it
Rate: A publishes --messages payloads back to back (reliable, blocking congestion
control: none is dropped), then asks B how many it got; the time runs from the first
publish to B's answer. Round trip: A publishes one payload on a ping key, B publishes it
back on a pong key; the median and p90 of --rounds.

    sudo python3 bench/sites/through_router.py [--messages-1k 20000] [--messages-1m 200]

Needs root (namespaces) and build/bin/tavix-p2p; exit status 77 without root. Say the
machine's load when quoting the figures."""

import argparse
import asyncio
import os
import pathlib
import select
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests" / "python"
BUILD = pathlib.Path(os.environ.get("TAVIX_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(TESTS), str(BUILD / "python"), str(ROOT / "runtime")]
os.environ["PYTHONPATH"] = os.pathsep.join([str(BUILD / "python"), str(ROOT / "runtime")])

CLUSTER = "sites-bench"
PORT = 7447
SIZES = {"1 KiB": 1024, "1 MiB": 1 << 20}
READY_SECONDS = 60


# --- the two sides (run as `through_router.py side ...` in a namespace) ----------------

async def side_b(connect: list[str], listen: list[str]) -> None:
    """Counts data payloads, answers a count request and echoes pings."""
    import tavix_bindings
    h = tavix_bindings.ZenohHandle(listen_endpoints=listen, connect_endpoints=connect)
    for key in ("bench/data", "bench/ping"):
        await h.zenoh_subscribe(key)
    print("ready", flush=True)
    count = 0
    while True:
        sample = await h.recv()
        if sample.topic == "bench/data":
            count += 1
        elif sample.data == b"count?":
            await h.zenoh_publish("bench/pong", str(count).encode())
            count = 0
        else:
            await h.zenoh_publish("bench/pong", sample.data)


async def side_a(connect: list[str], listen: list[str], plan: list[tuple[int, int, int]]) -> None:
    """For each (size, messages, rounds): the rate and the round trips; one line each."""
    import tavix_bindings
    h = tavix_bindings.ZenohHandle(listen_endpoints=listen, connect_endpoints=connect)
    await h.zenoh_subscribe("bench/pong")
    # Until B answers, its subscriptions have not reached us yet.
    deadline = time.monotonic() + READY_SECONDS
    while True:
        await h.zenoh_publish("bench/ping", b"hello")
        try:
            await asyncio.wait_for(h.recv(), 0.5)
            break
        except TimeoutError:
            if time.monotonic() > deadline:
                raise SystemExit("B never answered") from None
    await asyncio.sleep(0.5)
    while True:  # late answers to the hellos
        try:
            await asyncio.wait_for(h.recv(), 0.3)
        except TimeoutError:
            break
    for size, messages, rounds in plan:
        payload = os.urandom(size)
        started = time.perf_counter()
        for _ in range(messages):
            await h.zenoh_publish("bench/data", payload)
        await h.zenoh_publish("bench/ping", b"count?")
        got = int((await h.recv()).data)
        elapsed = time.perf_counter() - started
        trips = []
        ping = b"P" + payload[1:]
        for _ in range(rounds):
            sent = time.perf_counter()
            await h.zenoh_publish("bench/ping", ping)
            answer = await h.recv()
            trips.append(time.perf_counter() - sent)
            assert answer.data == ping
        trips.sort()
        print(f"result {size} {got} {messages} {elapsed:.6f} "
              f"{statistics.median(trips) * 1e6:.0f} {trips[int(len(trips) * 0.9)] * 1e6:.0f}",
              flush=True)


# --- the driver ------------------------------------------------------------------------

def spawn(namespace: str, *args: str, stdin=subprocess.DEVNULL) -> subprocess.Popen:
    from netns import entered
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=CLUSTER)
    with entered(namespace):
        return subprocess.Popen([sys.executable, *args], env=env, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=sys.stderr)


def wait_line(process: subprocess.Popen, what: str, timeout=READY_SECONDS) -> str:
    assert process.stdout is not None
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    line = process.stdout.readline().decode() if ready else ""
    if not line:
        raise SystemExit(f"{what} gave no line (exit {process.poll()})")
    return line.strip()


def run_pair(ns_a, ns_b, connect_a, connect_b, listen_a, plan) -> dict:
    me = str(pathlib.Path(__file__).resolve())
    b = spawn(ns_b, me, "side", "b", ",".join(connect_b), "")  # B only dials
    try:
        assert wait_line(b, "side B") == "ready"
        a = spawn(ns_a, me, "side", "a", ",".join(connect_a), ",".join(listen_a),
                  ";".join(f"{s},{m},{r}" for s, m, r in plan))
        results = {}
        try:
            for _ in plan:
                fields = wait_line(a, "side A", timeout=900).split()
                assert fields[0] == "result", fields
                size, got, sent = int(fields[1]), int(fields[2]), int(fields[3])
                assert got == sent, f"{sent - got} of {sent} payloads of {size} bytes lost"
                results[size] = {"rate": sent / float(fields[4]), "rtt_p50_us": int(fields[5]),
                                 "rtt_p90_us": int(fields[6])}
            a.wait(30)
        finally:
            a.kill()
        return results
    finally:
        b.kill()
        b.wait()


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "side":
        role, connect, listen = sys.argv[2], sys.argv[3], sys.argv[4]
        connect_l = [e for e in connect.split(",") if e]
        listen_l = [e for e in listen.split(",") if e]
        if role == "b":
            asyncio.run(side_b(connect_l, listen_l))
        else:
            plan = [(int(s), int(m), int(r)) for s, m, r in (item.split(",") for item in sys.argv[5].split(";"))]
            asyncio.run(side_a(connect_l, listen_l, plan))
        return 0

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages-1k", type=int, default=20000)
    parser.add_argument("--messages-1m", type=int, default=200)
    parser.add_argument("--rounds-1k", type=int, default=500)
    parser.add_argument("--rounds-1m", type=int, default=30)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root to make network namespaces", file=sys.stderr)
        return 77
    from netns import SITE_A_SUBNET, SITE_B_SUBNET, entered, namespace_pair, routed_sites

    plan = [(1024, args.messages_1k, args.rounds_1k), (1 << 20, args.messages_1m, args.rounds_1m)]
    print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores", flush=True)
    with namespace_pair(f"tvbd{os.getpid()}") as (ns_a, ns_b):
        direct = run_pair(ns_a, ns_b, [], ["tls/10.78.0.1:7447"], ["tls/10.78.0.1:7447"], plan)
    with tempfile.TemporaryDirectory() as folder, \
            routed_sites(f"tvbr{os.getpid()}") as (ns_a, ns_r, ns_b):
        config = pathlib.Path(folder) / "router.json5"
        with entered(ns_r):  # on the router's machine: one site per interface
            made = subprocess.run([str(BUILD / "bin" / "tavix-p2p"), "zenoh-router-config",
                                   "--output", str(config)],
                                  env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE=CLUSTER),
                                  capture_output=True, text=True)
        if made.returncode != 0:
            raise SystemExit(made.stderr)
        router = spawn(ns_r, str(TESTS / "zenoh_router.py"), str(config), stdin=subprocess.PIPE)
        try:
            assert wait_line(router, "the router") == "ready"
            routed = run_pair(ns_a, ns_b, [f"tls/{SITE_A_SUBNET}.1:{PORT}"],
                              [f"tls/{SITE_B_SUBNET}.1:{PORT}"], [], plan)
        finally:
            router.kill()
            router.wait()
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    print(f"{'payload':>8} {'path':>7} {'msgs/s':>10} {'MiB/s':>8} {'rtt p50':>10} {'rtt p90':>10}")
    for name, size in SIZES.items():
        for path, results in (("direct", direct), ("router", routed)):
            r = results[size]
            print(f"{name:>8} {path:>7} {r['rate']:>10.0f} {r['rate'] * size / 2**20:>8.1f} "
                  f"{r['rtt_p50_us']:>8} us {r['rtt_p90_us']:>8} us")
    for name, size in SIZES.items():
        d, r = direct[size], routed[size]
        print(f"ratio router/direct {name}: rate {r['rate'] / d['rate']:.2f}, "
              f"rtt p50 {r['rtt_p50_us'] / d['rtt_p50_us']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
