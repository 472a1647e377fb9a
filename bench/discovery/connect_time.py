#!/usr/bin/env python3
"""Discovery benchmark (run by hand, as root): time from starting two discovery nodes in
two network namespaces to each reporting the other as connected (mDNS alone), and the
CPU the nodes use while idle with N peers connected on one bridge.

    python3 bench/discovery/connect_time.py build/networking/discovery/discovery-node [runs] [idle_peers] [idle_seconds]
"""
import os
import subprocess
import sys
import time

TAG = f"tvb{os.getpid() % 10000}"


def sh(cmd: str) -> None:
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_bridge(n: int) -> list[str]:
    """n namespaces on one bridge in a namespace of its own; 10.70.0.(i+1)/16."""
    hub = f"{TAG}h"
    sh(f"ip netns add {hub}")
    sh(f"ip -n {hub} link add br0 type bridge")
    sh(f"ip -n {hub} link set br0 up")
    names = []
    for i in range(n):
        ns = f"{TAG}n{i}"
        sh(f"ip netns add {ns}")
        sh(f"ip link add {TAG}v{i} type veth peer name {TAG}p{i}")
        sh(f"ip link set {TAG}v{i} netns {ns}")
        sh(f"ip link set {TAG}p{i} netns {hub}")
        sh(f"ip -n {hub} link set {TAG}p{i} master br0 up")
        sh(f"ip -n {ns} addr add 10.70.{i // 250}.{i % 250 + 1}/16 dev {TAG}v{i}")
        sh(f"ip -n {ns} link set lo up")
        sh(f"ip -n {ns} link set {TAG}v{i} up")
        sh(f"ip -n {ns} route add 224.0.0.0/4 dev {TAG}v{i}")
        names.append(ns)
    return names


def teardown(n: int) -> None:
    for i in range(n):
        subprocess.run(f"ip netns del {TAG}n{i}", shell=True, stderr=subprocess.DEVNULL)
    subprocess.run(f"ip netns del {TAG}h", shell=True, stderr=subprocess.DEVNULL)


def start(node: str, ns: str) -> subprocess.Popen:
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE="bench")
    return subprocess.Popen(["ip", "netns", "exec", ns, node], stdout=subprocess.PIPE, text=True, env=env)


def connect_once(node: str, names: list[str]) -> float:
    t0 = time.monotonic()
    procs = [start(node, ns) for ns in names[:2]]
    try:
        for p in procs:
            assert p.stdout is not None  # started with stdout=PIPE
            while True:
                line = p.stdout.readline()
                if not line:
                    raise RuntimeError("node ended")
                if line.startswith("connected"):
                    break
        return time.monotonic() - t0
    finally:
        for p in procs:
            p.terminate()
            p.wait()


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> None:
    node = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    peers = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    n = max(2, peers + 1)
    names = make_bridge(n)
    try:
        times = sorted(connect_once(node, names) for _ in range(runs))
        print(f"start to connected (2 namespaces, mDNS): min {times[0]*1000:.0f} ms, "
              f"median {times[len(times)//2]*1000:.0f} ms, max {times[-1]*1000:.0f} ms over {runs} runs")
        procs = [start(node, ns) for ns in names]
        deadline = time.monotonic() + 30
        first = procs[0]
        assert first.stdout is not None  # started with stdout=PIPE
        peers_of_first: set[str] = set()
        while len(peers_of_first) < peers and time.monotonic() < deadline:
            line = first.stdout.readline()
            if line.startswith("connected"):
                peers_of_first.add(line.split()[1])
        time.sleep(2)
        before = cpu_seconds(first.pid)
        time.sleep(idle)
        used = cpu_seconds(first.pid) - before
        # The process we measure is `ip netns exec`, which execs the node (same pid).
        print(f"idle with {len(peers_of_first)} connected peers: {used:.3f} CPU s over {idle:.0f} s "
              f"= {used * 3600 / idle:.2f} CPU s per hour")
        for p in procs:
            p.terminate()
            p.wait()
    finally:
        teardown(n)


if __name__ == "__main__":
    main()
