#!/usr/bin/env python3
"""What attacks from the LAN and from local accounts cost a node runtime, against the
same node idle. The node (`python -m tavix_node`) runs in one network namespace; a
genuine member (`tavix-p2p node --subscribe tavix-test`) and the attacker share the
other. In each phase, for --seconds: the node's CPU (share of a core), its most resident
memory and open descriptors, and the latency of a genuine publish through the dashboard
(median and p99 of one publish every 100 ms). Printed as figures and as ratios to idle.

Attacks (one per phase, in this order):
  mdns       100 on-link sources announce 100 made-up peers a second, each pointing at a
             port that accepts TCP and never speaks
  keyless    200 connections a second to the control-plane port that send junk (no
             cluster key) and hang up
  dashboard  local clients hold 200 connections to the dashboard open with half a request
             each, and 50 more ask for the live view without the token every second

    sudo python3 bench/hostile/attack_cost.py [--seconds 20] [--phases idle,mdns,...]

Needs root (namespaces); exit status 77 without it. Everything made is removed on exit.
Measure on an idle machine."""

import argparse
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = ROOT / "tests" / "python"
BUILD = pathlib.Path(os.environ.get("TAVIX_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(TESTS), str(BUILD / "python"), str(ROOT / "runtime")]
os.environ["PYTHONPATH"] = os.pathsep.join([str(BUILD / "python"), str(ROOT / "runtime")])

from netns import entered, namespace_pair  # noqa: E402
from runtime_proc import Runtime  # noqa: E402

CLUSTER = "attack-bench"
NODE_IP = "10.78.0.1"
NODE_PORT = 4001
SOURCES = [f"10.78.0.{100 + i}" for i in range(100)]
SPOOFED_PORT = 4600
PUBLISH_EVERY = 0.1


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Attack:
    """Runs `step` in a thread, in namespace `ns`, until stopped."""

    def __init__(self, ns, step, every):
        self.ns, self.step, self.every = ns, step, every
        self.stopping = threading.Event()
        self.held = []
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        with entered(self.ns):
            while not self.stopping.is_set():
                began = time.monotonic()
                try:
                    self.step(self)
                except OSError:
                    pass
                self.stopping.wait(max(0.0, self.every - (time.monotonic() - began)))
        for s in self.held:
            s.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(10)


def keyless_step(attack):
    for _ in range(20):  # 20 every 100 ms
        s = socket.socket()
        s.settimeout(0.5)
        try:
            s.connect((NODE_IP, NODE_PORT))
            s.sendall(os.urandom(64))
        except OSError:
            pass
        finally:
            s.close()


def dashboard_step(attack):
    # Inside the node's namespace: these are local accounts on the node's machine.
    while len(attack.held) < 200:
        s = socket.create_connection(("127.0.0.1", 52415), timeout=1)
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:52415\r\n")  # never finished
        attack.held.append(s)
    for _ in range(50):
        with socket.create_connection(("127.0.0.1", 52415), timeout=1) as s:
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:52415\r\n\r\n")
            s.recv(256)


def phase(node, seconds, attack=None):
    pid = node.process.pid
    most_rss, most_fds, latencies, refused = 0.0, 0, [], 0
    body = json.dumps({"topic": "tavix-test", "message": "x" * 1024}).encode()
    context = attack if attack is not None else _Nothing()
    with context:
        # From the moment the attack runs (starting one may take a while).
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        end = t0 + seconds
        while time.monotonic() < end:
            asked = time.monotonic()
            status, _ = node.request("/api/publish", "POST", body, {"Content-Type": "application/json"}, timeout=10)
            if status == 200:
                latencies.append(time.monotonic() - asked)
            else:
                refused += 1
            most_rss = max(most_rss, rss_mib(pid))
            most_fds = max(most_fds, descriptors(pid))
            time.sleep(max(0.0, PUBLISH_EVERY - (time.monotonic() - asked)))
        share = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    latencies.sort()

    def p(q: float) -> float:
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000 if latencies else float("nan")

    return {"cpu": share, "rss_mib": most_rss, "fds": most_fds, "p50_ms": p(0.5), "p99_ms": p(0.99),
            "refused": refused}


class _Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class Spoofer:
    def __init__(self, ns):
        self.ns = ns
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, sys.executable, str(TESTS / "mdns_spoofer.py"),
             json.dumps({"sources": SOURCES, "port": SPOOFED_PORT, "rate": 100, "seconds": 3600})],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE=CLUSTER))
        assert json.loads(self.proc.stdout.readline()) == {"ready": True}
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.communicate()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--phases", default="idle,mdns,keyless,dashboard")
    parser.add_argument("--tool", default=str(BUILD / "bin" / "tavix-p2p"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("needs root to make network namespaces", file=sys.stderr)
        return 77
    with open("/proc/loadavg") as f:
        print(f"load before: {f.read().split()[0]}")
    with namespace_pair(f"tvab{os.getpid() % 10000}") as (a, b), tempfile.TemporaryDirectory() as state:
        for source in SOURCES:
            subprocess.run(["ip", "-n", b, "addr", "add", f"{source}/24", "dev", f"{b}v"], check=True)
        member = subprocess.Popen(["ip", "netns", "exec", b, args.tool, "node", "--subscribe", "tavix-test",
                                   "--summary"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE=CLUSTER))
        try:
            with Runtime(a, pathlib.Path(state), "--listen-port", str(NODE_PORT), cluster=CLUSTER) as node:
                node.wait_ready()
                deadline = time.monotonic() + 30
                body = json.dumps({"topic": "tavix-test", "message": "hello"}).encode()
                while node.request("/api/publish", "POST", body, {"Content-Type": "application/json"})[0] != 200:
                    if time.monotonic() > deadline:
                        raise SystemExit("the member never subscribed where the node could see it")
                    time.sleep(0.2)
                attacks = {
                    "idle": lambda: None,
                    "mdns": lambda: Spoofer(b),
                    "keyless": lambda: Attack(b, keyless_step, 0.1),
                    "dashboard": lambda: Attack(a, dashboard_step, 1.0),
                }
                results = {}
                for name in args.phases.split(","):
                    results[name] = phase(node, args.seconds, attacks[name]())
                    time.sleep(2)  # let the node settle between phases
        finally:
            member.kill()
            member.wait()
    with open("/proc/loadavg") as f:
        print(f"load after: {f.read().split()[0]}")
    idle = results.get("idle")
    print(f"{'phase':10} {'cpu':>6} {'rss MiB':>8} {'fds':>5} {'p50 ms':>7} {'p99 ms':>7} {'refused':>7}"
          + ("   ratios to idle: cpu / rss / fds / p50 / p99" if idle else ""))
    for name, r in results.items():
        line = (f"{name:10} {r['cpu']:6.3f} {r['rss_mib']:8.1f} {r['fds']:5d} {r['p50_ms']:7.2f} {r['p99_ms']:7.2f}"
                f" {r['refused']:7d}")
        if idle and name != "idle":
            def ratio(k: str, r: dict = r) -> float:
                return r[k] / idle[k] if idle[k] else float("nan")

            line += (f"   {ratio('cpu'):.2f} / {ratio('rss_mib'):.2f} / {ratio('fds'):.2f} / "
                     f"{ratio('p50_ms'):.2f} / {ratio('p99_ms'):.2f}")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
