#!/usr/bin/env python3
"""What connections cost one node: a hub (`tavix-p2p node`) and N other nodes, each in a
network namespace of its own on one bridge, every other node bootstrapping to the hub
only (no mDNS, so the hub holds exactly N peers). Reports the hub's open descriptors and
resident memory before the peers come and once all N are connected and settled, and the
cost per connection.

    sudo python3 bench/scale/hub_cost.py [--nodes 200] [--tool build/bin/tavix-p2p]

Everything made is removed on exit. Needs root (exit status 77 without it)."""

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gossip_scale import Network, load  # noqa: E402

PORT = 4001

def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1

def start(ns, tool, cluster, *args):
    return subprocess.Popen(["ip", "netns", "exec", ns, tool, "node", "--no-mdns", *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, bufsize=1, env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE=cluster))

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=200)
    p.add_argument("--tool", default=os.path.join(here, "..", "..", "build", "bin", "tavix-p2p"))
    a = p.parse_args()
    if os.geteuid() != 0:
        print("needs root (network namespaces)", file=sys.stderr)
        return 77
    net = Network(f"tvhub{os.getpid() % 1000}")
    procs = []
    try:
        net.create(a.nodes + 1)
        cluster = "hub-cost"
        hub = start(net.ns(0), a.tool, cluster, "--listen", f"/ip4/{net.ip(0)}/tcp/{PORT}")
        procs.append(hub)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.split()) for line in hub.stdout], daemon=True).start()
        while (first := lines.get(timeout=30)) and first[0] != "listening":
            pass
        time.sleep(2)
        base_fd, base_rss = descriptors(hub.pid), rss_kib(hub.pid)
        started = time.monotonic()
        for i in range(1, a.nodes + 1):
            procs.append(start(net.ns(i), a.tool, cluster, "--listen", f"/ip4/{net.ip(i)}/tcp/{PORT}",
                               "--bootstrap", f"/ip4/{net.ip(0)}/tcp/{PORT}"))
        peers = {}
        while len(peers) < a.nodes and time.monotonic() - started < 300:
            try:
                words = lines.get(timeout=5)
            except queue.Empty:
                continue
            if words and words[0] == "connected":
                peers[words[1]] = peers.get(words[1], 0) + 1
            elif words and words[0] == "disconnected":
                peers[words[1]] -= 1
                if peers[words[1]] == 0:
                    del peers[words[1]]
        meshed = time.monotonic() - started
        time.sleep(10)  # settle: handshakes done, gossip streams open, buffers back
        fd, rss = descriptors(hub.pid), rss_kib(hub.pid)
        n = len(peers)
        print(f"hub with {n} of {a.nodes} peers connected after {meshed:.1f} s (load {load()})")
        print(f"descriptors: {base_fd} alone, {fd} with peers: {(fd - base_fd) / max(n, 1):.2f} per connection")
        print(f"resident memory: {base_rss} KiB alone, {rss} KiB with peers: "
              f"{(rss - base_rss) / max(n, 1):.1f} KiB per connection")
        return 0 if n == a.nodes else 1
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()
        net.destroy()

if __name__ == "__main__":
    sys.exit(main())
