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
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gossip_scale import load  # noqa: E402
from hub_cost import hub_network, rss_kib  # noqa: E402


def run(kind, n_peers, tool, out):
    massif = ["valgrind", "--tool=massif", "--vgdb=yes", "--depth=60", "--threshold=0.2",
              f"--massif-out-file={out}.exit"]
    with hub_network(kind, n_peers, tool, "heap", wrapper=massif) as (hub, connect_peers):
        base_rss = rss_kib(hub.pid)
        n = connect_peers()
        time.sleep(15)  # settle as hub_cost.py does, and a little longer under the profiler
        rss = rss_kib(hub.pid)
        print(f"{kind} hub, {n} of {n_peers} peers (load {load()}): "
              f"{base_rss} KiB alone, {rss} KiB with peers", flush=True)
        subprocess.run(["vgdb", f"--pid={hub.pid}", "detailed_snapshot", f"{out}.massif"],
                       check=False, capture_output=True, timeout=120)
        return n == n_peers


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
