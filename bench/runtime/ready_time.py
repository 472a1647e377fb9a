#!/usr/bin/env python3
"""Node runtime start-up (run by hand, as root, on a built tree):

1. from starting `python -m tavix_node` (fresh state directory) to GET /node_id answering
   2xx, against the anchor of the same interpreter merely importing what the runtime
   imports (tavix_bindings, aiohttp, prometheus_client); also the SIGTERM-to-exit time;
2. the same from `scripts/run-node` (which first re-checks the set-up and the build);
3. from starting two fresh runtimes in two network namespaces to both dashboards
   (/api/state, what the page renders) listing the other node as connected.

Each figure is printed with the machine's load (uptime) when it was taken. Every node
runs in a network namespace made here, so its mDNS never leaves the machine.

    python3.13 bench/runtime/ready_time.py [runs]
"""

import contextlib
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TAVIX_BUILD_DIR", ROOT / "build"))
TAG = f"tvrb{os.getpid() % 10000}"
ENV = dict(os.environ, PYTHONPATH=f"{BUILD / 'python'}:{ROOT / 'runtime'}",
           TAVIX_LIBP2P_NAMESPACE="bench-runtime")


def load() -> str:
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@contextlib.contextmanager
def namespaces(pair: bool):
    names = [f"{TAG}a", f"{TAG}b"] if pair else [f"{TAG}a"]
    try:
        for ns in names:
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        if pair:
            a, b = names
            ip("link", "add", f"{a}v", "type", "veth", "peer", "name", f"{b}v")
            for ns, addr in ((a, "10.79.0.1/24"), (b, "10.79.0.2/24")):
                ip("link", "set", f"{ns}v", "netns", ns)
                ip("-n", ns, "addr", "add", addr, "dev", f"{ns}v")
                ip("-n", ns, "link", "set", f"{ns}v", "up")
                ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", f"{ns}v")
        yield names
    finally:
        for ns in names:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@contextlib.contextmanager
def entered(ns: str):
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    try:
        os.setns(target, os.CLONE_NEWNET)
        yield
    finally:
        os.setns(own, os.CLONE_NEWNET)
        os.close(target)
        os.close(own)


def get(ns: str, path: str, state: str | None = None):
    """One request to the dashboard in `ns`, with the access token of the node whose
    state folder is `state` when given."""
    headers = {}
    if state is not None:
        try:
            token = (pathlib.Path(state) / "tavix" / "dashboard.token").read_text().strip()
            headers["Authorization"] = f"Bearer {token}"
        except OSError:
            return None, b""  # not written yet: the dashboard is not up either
    with entered(ns):
        try:
            request = urllib.request.Request(f"http://127.0.0.1:52415{path}", headers=headers)
            with urllib.request.urlopen(request, timeout=1.5) as r:
                return r.status, r.read()
        except OSError:
            return None, b""


def start(ns: str, argv: list[str], state: str) -> subprocess.Popen:
    with entered(ns):
        return subprocess.Popen(argv, env=dict(ENV, XDG_STATE_HOME=state),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)


def until(condition, proc, limit=120.0) -> float:
    t0 = time.monotonic()
    while not condition():
        if proc.poll() is not None:
            raise RuntimeError(f"runtime exited with {proc.returncode}")
        if time.monotonic() - t0 > limit:
            raise RuntimeError("timed out")
        time.sleep(0.02)
    return time.monotonic() - t0


def stop(proc: subprocess.Popen) -> float:
    t0 = time.monotonic()
    os.killpg(proc.pid, signal.SIGTERM)  # the whole group: run-node's children too
    proc.wait(30)
    return time.monotonic() - t0


def ready_runs(ns: str, argv: list[str], runs: int, limit: float = 120.0) -> tuple[list[float], list[float]]:
    ready, exits = [], []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as state:
            t0 = time.monotonic()
            proc = start(ns, argv, state)
            try:
                until(lambda: get(ns, "/node_id")[0] == 200, proc, limit)
                ready.append(time.monotonic() - t0)
            finally:
                exits.append(stop(proc))
    return ready, exits


def anchor(runs: int) -> list[float]:
    times = []
    for _ in range(runs):
        t0 = time.monotonic()
        subprocess.run([sys.executable, "-c", "import tavix_bindings, aiohttp, prometheus_client"],
                       env=ENV, check=True)
        times.append(time.monotonic() - t0)
    return times


def sees(ns: str, other: str, state: str) -> bool:
    status, body = get(ns, "/api/state", state)
    if status != 200:
        return False
    return any(p["peer_id"] == other and p["connected"] for p in json.loads(body)["peers"])


def meet_once(a: str, b: str) -> float:
    with tempfile.TemporaryDirectory() as sa, tempfile.TemporaryDirectory() as sb:
        t0 = time.monotonic()
        argv = [sys.executable, "-m", "tavix_node"]
        procs = [start(a, argv, sa), start(b, argv, sb)]
        try:
            until(lambda: get(a, "/node_id")[0] == 200, procs[0])
            until(lambda: get(b, "/node_id")[0] == 200, procs[1])
            id_a, id_b = get(a, "/node_id")[1].decode(), get(b, "/node_id")[1].decode()
            until(lambda: sees(a, id_b, sa) and sees(b, id_a, sb), procs[0])
            return time.monotonic() - t0
        finally:
            for p in procs:
                stop(p)


def summary(values: list[float]) -> str:
    return f"median {statistics.median(values):.2f} s (min {min(values):.2f}, max {max(values):.2f}, n={len(values)})"


def main() -> None:
    if os.geteuid() != 0 or shutil.which("ip") is None:
        sys.exit("needs root and iproute2 (each node runs in a namespace made here)")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(f"interpreter {sys.executable}, build {BUILD}")

    print(f"\n[load] {load()}")
    base = anchor(runs)
    print(f"anchor: import tavix_bindings, aiohttp, prometheus_client in a fresh interpreter: {summary(base)}")
    with namespaces(pair=False) as (ns,):
        print(f"\n[load] {load()}")
        ready, exits = ready_runs(ns, [sys.executable, "-m", "tavix_node"], runs)
        print(f"python -m tavix_node -> /node_id 2xx: {summary(ready)}")
        print(f"ratio ready/anchor: {statistics.median(ready) / statistics.median(base):.2f}")
        print(f"SIGTERM -> exit: {summary(exits)}")

        print(f"\n[load] {load()}")
        # Its bootstrap and build steps only check here, but they check everything.
        ready, exits = ready_runs(ns, [str(ROOT / "scripts" / "run-node")], 1, limit=900.0)
        print(f"scripts/run-node (set-up and build checks included) -> /node_id 2xx: {summary(ready)}")

    with namespaces(pair=True) as (a, b):
        print(f"\n[load] {load()}")
        meets = [meet_once(a, b) for _ in range(runs)]
        print(f"two fresh runtimes -> both dashboards list the other as connected: {summary(meets)}")
        print(f"ratio meet/anchor: {statistics.median(meets) / statistics.median(base):.2f}")
    print(f"\n[load] {load()}")


if __name__ == "__main__":
    main()
