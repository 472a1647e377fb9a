#!/usr/bin/env python3
"""Where a hub's memory per idle connection goes: hub_cost.py's setup (a hub and N nodes in
network namespaces of their own on one bridge), with the hub run under valgrind's
massif. Once all N peers are connected and settled, massif writes a detailed snapshot of
the hub's heap; run it once with 0 peers and once with N to get the cost per connection
by allocation site:

    python3 bench/scale/hub_heap.py --nodes 0  --out /tmp/hub0
    python3 bench/scale/hub_heap.py --nodes 50 --out /tmp/hub50
    ms_print /tmp/hub50.massif

Writes OUT.massif (the snapshot), and prints the hub's resident memory (under
valgrind: only the difference means something) alone and with its peers. Needs root (exit status 77 without it)."""

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gossip_scale import Network, load  # noqa: E402
from hub_cost import hub_args, peer_args, rss_kib  # noqa: E402



def run(kind, n_peers, tool, out):
    net = Network(f"tvheap{os.getpid() % 1000}")
    procs = []
    try:
        net.create(n_peers + 1)
        cluster = f"hub-heap-{kind}"
        env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=cluster)
        massif = ["valgrind", "--tool=massif", "--vgdb=yes", "--depth=60", "--threshold=0.2",
                  f"--massif-out-file={out}.exit"]
        hub = subprocess.Popen(["ip", "netns", "exec", net.ns(0), *massif, tool,
                                *hub_args(kind, net)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, bufsize=1, env=env)
        procs.append(hub)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.split()) for line in hub.stdout],
                         daemon=True).start()
        while (first := lines.get(timeout=60)) and first[0] != "listening":
            pass
        hub_addr = first[1]
        time.sleep(2)
        base_rss = rss_kib(hub.pid)
        for i in range(1, n_peers + 1):
            procs.append(subprocess.Popen(
                ["ip", "netns", "exec", net.ns(i), tool, *peer_args(kind, net, i, hub_addr)],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=env))
        peers = set()
        started = time.monotonic()
        while len(peers) < n_peers and time.monotonic() - started < 300:
            try:
                words = lines.get(timeout=5)
            except queue.Empty:
                continue
            if words and words[0] == "connected":
                peers.add(words[1])
            elif words and words[0] == "disconnected":
                peers.discard(words[1])
        time.sleep(15)  # settle as hub_cost.py does, and a little longer under the profiler
        rss = rss_kib(hub.pid)
        print(f"{kind} hub, {len(peers)} of {n_peers} peers (load {load()}): "
              f"{base_rss} KiB alone, {rss} KiB with peers", flush=True)
        subprocess.run(["vgdb", f"--pid={hub.pid}", "detailed_snapshot", f"{out}.massif"],
                       check=False, capture_output=True, timeout=120)
        return len(peers) == n_peers
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()
        net.destroy()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=50)
    p.add_argument("--hub", choices=["node", "transport"], default="node")
    p.add_argument("--tool", default=os.path.join(here, "..", "..", "build", "bin", "tavix-p2p"))
    p.add_argument("--out", required=True, help="output path prefix")
    a = p.parse_args()
    if os.geteuid() != 0:
        print("needs root (network namespaces)", file=sys.stderr)
        return 77
    return 0 if run(a.hub, a.nodes, os.path.abspath(a.tool), a.out) else 1


if __name__ == "__main__":
    sys.exit(main())
