#!/usr/bin/env python3
"""What connections cost one node: a hub and N other nodes, each in a network namespace
of its own on one bridge, every other node connecting to the hub only (no mDNS, so the
hub holds exactly N peers). Reports the hub's open descriptors and resident memory
before the peers come and once all N are connected and settled, and the cost per
connection (all resident memory, and the anonymous part of it: the first connections
also fault in the code they run, libcrypto's above all, which the whole figure counts
as if each connection paid for it), for two hubs in turn:

  node:       a full cluster node (`tavix-p2p node`: gossip on three overlays, ping) with
              N full nodes bootstrapping to it;
  transport:  the bare transport (`tavix-p2p listen`) with N clients that each keep one
              connection and one ping stream open and idle (`tavix-p2p ping`, one ping
              an hour).

    sudo python3 bench/scale/hub_cost.py [--nodes 200] [--hub node|transport|both]
                                         [--tool build/bin/tavix-p2p]

Everything made is removed on exit. Needs root (exit status 77 without it)."""

import argparse
import contextlib
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gossip_scale import Network, load  # noqa: E402

PORT = 4001
# The transport clients ping once and then wait this long: idle, but keeping the stream.
IDLE_PING_INTERVAL_MS = 3_600_000


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def start(ns, cluster, *argv):
    return subprocess.Popen(["ip", "netns", "exec", ns, *argv],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, bufsize=1, env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE=cluster))


def hub_args(kind, net):
    listen = f"/ip4/{net.ip(0)}/tcp/{PORT}"
    if kind == "node":
        return ["node", "--no-mdns", "--listen", listen]
    return ["listen", "--listen", listen, "-q"]


def peer_args(kind, net, i, hub_addr):
    if kind == "node":
        return ["node", "--no-mdns", "--listen", f"/ip4/{net.ip(i)}/tcp/{PORT}",
                "--bootstrap", f"/ip4/{net.ip(0)}/tcp/{PORT}"]
    return ["ping", hub_addr, "--count", "2", "--interval-ms", str(IDLE_PING_INTERVAL_MS), "-q"]


@contextlib.contextmanager
def hub_network(kind, n_peers, tool, name, wrapper=()):
    """A hub (run under `wrapper`, a profiler say) listening in a namespace of its own on
    a bridge with `n_peers` more. Yields the hub's process and a function that starts
    the peers and waits until all are connected (or 300 s have passed), returning how
    many are. Everything is removed on exit."""
    net = Network(f"tv{name}{os.getpid() % 1000}")
    procs = []
    try:
        net.create(n_peers + 1)
        cluster = f"hub-{name}-{kind}"
        hub = start(net.ns(0), cluster, *wrapper, tool, *hub_args(kind, net))
        procs.append(hub)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.split()) for line in hub.stdout], daemon=True).start()
        while (first := lines.get(timeout=60)) and first[0] != "listening":
            pass
        hub_addr = first[1]
        time.sleep(2)

        def connect_peers():
            for i in range(1, n_peers + 1):
                procs.append(start(net.ns(i), cluster, tool, *peer_args(kind, net, i, hub_addr)))
            # Keyed by what the hub prints second: the peer (node) or the connection (listen).
            peers = {}
            started = time.monotonic()
            while len(peers) < n_peers and time.monotonic() - started < 300:
                try:
                    words = lines.get(timeout=5)
                except queue.Empty:
                    continue
                if words and words[0] == "connected":
                    peers[words[1]] = peers.get(words[1], 0) + 1
                elif words and words[0] == "disconnected" and words[1] in peers:
                    peers[words[1]] -= 1
                    if peers[words[1]] == 0:
                        del peers[words[1]]
            return len(peers)

        yield hub, connect_peers
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()
        net.destroy()


def measure(kind, n_peers, tool):
    """Runs one hub with `n_peers` peers; the report lines and whether all connected."""
    with hub_network(kind, n_peers, tool, "cost") as (hub, connect_peers):
        base_fd, base_rss = descriptors(hub.pid), rss_kib(hub.pid)
        base_anon = rss_kib(hub.pid, "RssAnon")
        started = time.monotonic()
        n = connect_peers()
        meshed = time.monotonic() - started
        time.sleep(10)  # settle: handshakes done, gossip streams open, buffers back
        fd, rss, anon = descriptors(hub.pid), rss_kib(hub.pid), rss_kib(hub.pid, "RssAnon")
        per_fd = (fd - base_fd) / max(n, 1)
        per_kib = (rss - base_rss) / max(n, 1)
        out = [f"{kind} hub with {n} of {n_peers} peers connected after {meshed:.1f} s (load {load()})",
               f"  descriptors: {base_fd} alone, {fd} with peers: {per_fd:.2f} per connection",
               f"  resident memory: {base_rss} KiB alone, {rss} KiB with peers: {per_kib:.1f} KiB per connection",
               # The first connections also fault in the code they run (libcrypto's above
               # all), a cost paid once, not per connection: anonymous memory leaves it out.
               f"  of it anonymous: {base_anon} KiB alone, {anon} KiB with peers: "
               f"{(anon - base_anon) / max(n, 1):.1f} KiB per connection"]
        return out, n == n_peers


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("--nodes", type=int, default=200)
    p.add_argument("--hub", choices=["node", "transport", "both"], default="both")
    p.add_argument("--tool", default=os.path.join(here, "..", "..", "build", "bin", "tavix-p2p"))
    a = p.parse_args()
    if os.geteuid() != 0:
        print("needs root (network namespaces)", file=sys.stderr)
        return 77
    ok = True
    for kind in (["node", "transport"] if a.hub == "both" else [a.hub]):
        lines, complete = measure(kind, a.nodes, a.tool)
        print("\n".join(lines), flush=True)
        ok = ok and complete
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
