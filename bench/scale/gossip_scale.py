#!/usr/bin/env python3
"""N full nodes (`tavix-p2p node`), each in a network namespace of its own, all on one
bridge: they find each other by mDNS, subscribe to a topic of each overlay ("scale" on
the default one, "election_messages" on the election and default ones, "telemetry" on
its own), and every node publishes on every topic. Checks that every message reaches
every other node once per overlay it travels on (twice for "election_messages"), and
reports the time to a full mesh of connections, publish-to-delivery latency percentiles
and the CPU time and memory of every node, with the machine's load at the time.

With --churn K, K nodes are then killed and restarted; once the mesh is whole again a
second round is published and held to the same rule. With --rate R every node publishes
R messages a second, its topics in turn, instead of bursts.

The report ends with the scale targets, met or missed: every message delivered in both
rounds, p99 publish-to-delivery latency (--max-p99-ms), the mesh whole again after the
restart (--max-reconnect-s) and resident memory per node (--max-rss-mib).

    sudo python3 bench/scale/gossip_scale.py --nodes 100 --churn 10 --rate 1

The bridge lives in a namespace of its own too, so nothing here touches the machine's
own network; everything made is removed on exit, failure and signals included.
Needs root (exit status 77, "skipped", without it). Exit status 0 when every message
arrived exactly as often as it should, 1 otherwise. SCALE_DEBUG=<existing directory>
keeps every node's output and log there and lists each missing delivery on stderr;
SCALE_NODE_ARGS adds arguments to every node's command line (-v: debug logs).
"""

import argparse
import atexit
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

TOPICS = ["scale", "election_messages", "telemetry"]
SKIP = 77


def copies(topic):
    # "election_messages" travels on the election overlay and on the default one.
    return 2 if topic == "election_messages" else 1


def sh(*cmd, check=True):
    r = subprocess.run(list(cmd), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def quantile(samples, q):
    if not samples:
        return None
    s = sorted(samples)
    rank = max(1, min(len(s), int(-(-q * len(s) // 1))))
    return s[rank - 1]


class Network:
    """A hub namespace holding the bridge, and one namespace per node on it.

    The kernel keeps one neighbour (ARP) table for all namespaces together, and past
    gc_thresh3 entries (1024 by default) it refuses new ones: neither ARP nor multicast
    sending works any more, in every namespace on the machine. A full mesh of N nodes
    needs N * (N - 1) entries (9,900 at 100 nodes), so each node's namespace gets
    permanent entries for the others, which that cap does not count."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.hub = f"{prefix}-hub"
        self.made = []

    def ns(self, i):
        return f"{self.prefix}-n{i}"

    @staticmethod
    def ip(i):
        return f"10.201.{i // 250}.{i % 250 + 1}"

    @staticmethod
    def mac(i):
        return f"02:74:76:00:{i // 256:02x}:{i % 256:02x}"

    def create(self, n):
        sh("ip", "netns", "add", self.hub)
        self.made.append(self.hub)
        sh("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        sh("ip", "-n", self.hub, "link", "set", "br0", "up")
        for i in range(n):
            ns = self.ns(i)
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            sh("ip", "link", "add", "eth0", "netns", ns, "address", self.mac(i), "type", "veth",
               "peer", "name", f"h{i}", "netns", self.hub)
            sh("ip", "-n", self.hub, "link", "set", f"h{i}", "master", "br0", "up")
            sh("ip", "-n", ns, "addr", "add", f"{self.ip(i)}/16", "dev", "eth0")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
            # Multicast (mDNS) needs a route out of the namespace; the veth is the one way.
            sh("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0")
        for i in range(n):
            entries = "".join(f"neigh replace {self.ip(j)} lladdr {self.mac(j)} dev eth0 nud permanent\n"
                              for j in range(n) if j != i)
            r = subprocess.run(["ip", "-n", self.ns(i), "-batch", "-"], input=entries, text=True,
                               capture_output=True, check=False)
            if r.returncode != 0:
                raise RuntimeError(f"neighbour entries for {self.ns(i)}: {r.stderr.strip()}")

    def destroy(self):
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)
        self.made = []


class Node:
    def __init__(self, index, ns, tool, cluster, events):
        self.index = index
        self.ns = ns
        self.events = events
        self.id = None
        self.peers = {}  # peer id -> open connections
        self.started = time.monotonic()
        debug = os.environ.get("SCALE_DEBUG")
        # The node's log goes beside its output when debugging, appended across restarts.
        stderr = open(f"{debug}/{index}.err", "a") if debug else subprocess.DEVNULL
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, tool, "node"] + sum((["--subscribe", t] for t in TOPICS), [])
            + os.environ.get("SCALE_NODE_ARGS", "").split(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True, bufsize=1,
            env=dict(os.environ, TAVIX_LIBP2P_NAMESPACE=cluster))
        if debug:
            stderr.close()  # the child has its own copy
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        debug = os.environ.get("SCALE_DEBUG")
        log = open(f"{debug}/{self.index}.log", "a") if debug else None
        for line in self.proc.stdout:
            if log:
                log.write(line)
            self.events.put((self, time.monotonic(), line.split()))
        self.events.put((self, time.monotonic(), ["exited"]))

    def send(self, text):
        try:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def usage(self):
        """CPU seconds and resident memory (current and peak, KiB) of the node."""
        pid = self.proc.pid
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = os.sysconf("SC_CLK_TCK")
            cpu = (int(fields[11]) + int(fields[12])) / ticks
            mem = {}
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("VmRSS", "VmHWM"):
                        mem[key] = int(value.split()[0])
            return {"cpu_s": cpu, "wall_s": time.monotonic() - self.started,
                    "rss_kib": mem.get("VmRSS"), "peak_rss_kib": mem.get("VmHWM")}
        except (OSError, IndexError, ValueError):
            return None

    def stop(self, kill=False):
        if self.proc.poll() is None:
            if kill:
                self.proc.kill()
            else:
                self.send("quit")
                try:
                    self.proc.wait(timeout=6)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


class Run:
    def __init__(self, args):
        self.args = args
        self.events = queue.Queue()
        self.cluster = f"scale-{os.getpid()}"
        self.nodes = []
        # (origin id, topic, seq) -> {receiver index: count}
        self.deliveries = {}
        self.latencies_us = []
        self.published = {}  # (origin id, topic, seq) -> True when accepted
        self.publish_errors = []
        self.disconnects = 0

    def start_node(self, i):
        node = Node(i, self.net.ns(i), self.args.tool, self.cluster, self.events)
        if i < len(self.nodes):
            self.nodes[i] = node
        else:
            self.nodes.append(node)

    def handle(self, node, words):
        # What a killed node printed last may still be queued after its restart: it
        # belongs to the old process, not to the new one in its place.
        if not words or self.nodes[node.index] is not node:
            return
        kind = words[0]
        if kind == "peer":
            node.id = words[1]
        elif kind == "connected":
            node.peers[words[1]] = node.peers.get(words[1], 0) + 1
        elif kind == "disconnected":
            self.disconnects += 1
            left = node.peers.get(words[1], 0) - 1
            if left > 0:
                node.peers[words[1]] = left
            else:
                node.peers.pop(words[1], None)
        elif kind == "message" and len(words) == 6 and words[4] != "-":
            key = (words[1], words[2], int(words[4]))
            per = self.deliveries.setdefault(key, {})
            per[node.index] = per.get(node.index, 0) + 1
            if words[5] != "-":
                self.latencies_us.append(int(words[5]))
        elif kind == "published" and len(words) >= 4:
            key = (node.id, words[1], int(words[2]))
            if words[3] == "ok":
                self.published[key] = True
            else:
                self.publish_errors.append((node.index, words[1], " ".join(words[3:])))

    def pump(self, until, done=lambda: False, progress=None):
        """Handles node output until `done()` or the monotonic time `until`; calls
        `progress()` every 10 s meanwhile, when given."""
        next_progress = time.monotonic() + 10
        while not done():
            now = time.monotonic()
            left = until - now
            if left <= 0:
                return False
            if progress and now >= next_progress:
                progress()
                next_progress = now + 10
            try:
                node, _, words = self.events.get(timeout=min(left, 0.2))
            except queue.Empty:
                continue
            self.handle(node, words)
        return True

    def mesh_progress(self, members, since):
        """One line on stderr: how much of the full mesh among `members` is there."""
        ids = {self.nodes[i].id for i in members}
        have = [len((ids - {self.nodes[i].id}) & set(self.nodes[i].peers)) for i in members]
        print(f"  {time.monotonic() - since:5.1f} s: {sum(have)} of {len(members) * (len(members) - 1)} "
              f"peerings, fewest peers of a node {min(have)} (load {load()})", file=sys.stderr, flush=True)

    def full_mesh(self, members):
        ids = {self.nodes[i].id for i in members}
        if None in ids:
            return False
        return all(ids - {self.nodes[i].id} <= set(self.nodes[i].peers) for i in members)

    def send_publishes(self):
        a = self.args
        if not a.rate:
            # Each node runs its bursts one after the other, topic by topic.
            for node in self.nodes:
                for topic in TOPICS:
                    node.send(f"publish {topic} {a.size} {a.messages} {a.gap_ms}")
            return
        # --rate: every node publishes `rate` messages per second, the topics in turn,
        # the nodes spread evenly over each interval (as independent nodes would be).
        schedule = []
        start = time.monotonic() + 0.2
        per_node = a.messages * len(TOPICS)
        for node in self.nodes:
            offset = node.index / (len(self.nodes) * a.rate)
            for j in range(per_node):
                schedule.append((start + offset + j / a.rate, node, TOPICS[j % len(TOPICS)]))
        schedule.sort(key=lambda e: e[0])
        for when, node, topic in schedule:
            self.pump(when)
            node.send(f"publish {topic} {a.size} 1 0")

    def publish_round(self):
        before = set(self.published)
        errors_before = len(self.publish_errors)
        self.send_publishes()
        expected = len(self.nodes) * len(TOPICS) * self.args.messages
        # Every publish answered (accepted or refused) ...

        def answered() -> bool:
            return len(self.published) - len(before) + len(self.publish_errors) - errors_before >= expected

        self.pump(time.monotonic() + 30, answered)
        mine = [k for k in self.published if k not in before]
        # ... then every accepted one delivered everywhere, or the time is up.
        everyone = set(range(len(self.nodes)))
        origin_index = {n.id: n.index for n in self.nodes}

        def complete():
            for key in mine:
                got = self.deliveries.get(key, {})
                for r in everyone - {origin_index[key[0]]}:
                    if got.get(r, 0) < copies(key[1]):
                        return False
            return True

        self.pump(time.monotonic() + self.args.deliver_timeout, complete)
        self.pump(time.monotonic() + 1.0)  # late duplicates would show here
        return self.check(mine, everyone, origin_index)

    def check(self, keys, receivers, origin_index):
        missing = duplicates = delivered = 0
        gaps = {}  # (origin index, receiver index) -> deliveries missing between them
        for key in keys:
            got = self.deliveries.get(key, {})
            for r in receivers - {origin_index[key[0]]}:
                n = got.get(r, 0)
                want = copies(key[1])
                delivered += min(n, want)
                missing += max(0, want - n)
                duplicates += max(0, n - want)
                if n < want:
                    if os.environ.get("SCALE_DEBUG"):
                        print("missing", origin_index[key[0]], key, r, n, file=sys.stderr)
                    pair = f"{origin_index[key[0]]}->{r}"
                    gaps[pair] = gaps.get(pair, 0) + want - n
        expected = sum(copies(k[1]) * (len(receivers) - 1) for k in keys)
        return {"published": len(keys), "expected_deliveries": expected, "delivered": delivered,
                "missing": missing, "duplicates": duplicates,
                "missing_by_pair": dict(sorted(gaps.items(), key=lambda kv: -kv[1])[:20])}

    def main(self):
        a = self.args
        self.net = Network(f"tvs{os.getpid()}")
        atexit.register(self.cleanup)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda *_: sys.exit(130))
        self.net.create(a.nodes)
        report = {"nodes": a.nodes, "load_before": load()}

        t0 = time.monotonic()
        for i in range(a.nodes):
            self.start_node(i)
        everyone = list(range(a.nodes))
        if not self.pump(t0 + a.converge_timeout, lambda: self.full_mesh(everyone),
                         lambda: self.mesh_progress(everyone, t0)):
            report["error"] = "no full mesh of connections"
            report["connections"] = {n.index: len(n.peers) for n in self.nodes}
            return report, 1
        report["converge_s"] = round(time.monotonic() - t0, 3)
        # Subscriptions travel right after each connection; give the last ones a moment.
        self.pump(time.monotonic() + a.settle)

        report["disconnects_before_round1"] = self.disconnects
        report["round1"] = self.publish_round()
        report["latency_us"] = self.latency_report()
        report["publish_errors"] = len(self.publish_errors)
        report["usage"] = self.usage_report()
        report["load_after"] = load()
        ok = report["round1"]["missing"] == 0 and report["round1"]["duplicates"] == 0

        if a.churn:
            victims = everyone[-a.churn:]
            for i in victims:
                self.nodes[i].stop(kill=True)
            for i in victims:
                self.nodes[i].peers = {}
                self.start_node(i)
            t1 = time.monotonic()
            if not self.pump(t1 + a.converge_timeout,
                             lambda: all(self.nodes[i].peers for i in victims)):
                report["error"] = "restarted nodes got no connection"
                return report, 1
            report["reconnect_first_s"] = round(time.monotonic() - t1, 3)
            if not self.pump(t1 + a.converge_timeout, lambda: self.full_mesh(everyone),
                             lambda: self.mesh_progress(everyone, t1)):
                report["error"] = "no full mesh after the restart"
                report["connections"] = {n.index: len(n.peers) for n in self.nodes}
                return report, 1
            report["reconverge_s"] = round(time.monotonic() - t1, 3)
            self.pump(time.monotonic() + a.settle)
            self.latencies_us = []
            report["round2"] = self.publish_round()
            report["latency2_us"] = self.latency_report()
            report["usage2"] = self.usage_report()
            ok = ok and report["round2"]["missing"] == 0 and report["round2"]["duplicates"] == 0
        report["targets"] = self.targets(report)
        return report, 0 if ok else 1

    def targets(self, r):
        """The scale targets, each with the figure it is judged on."""
        a = self.args
        rounds = [r[k] for k in ("round1", "round2") if k in r]
        p99 = [r[k]["p99"] for k in ("latency_us", "latency2_us") if k in r and r[k]["p99"] is not None]
        rss = [r[k]["max_rss_kib"] for k in ("usage", "usage2") if k in r and r[k]["max_rss_kib"]]
        out = {
            "every message delivered": all(x["missing"] == 0 and x["duplicates"] == 0 for x in rounds),
            f"p99 latency under {a.max_p99_ms} ms": bool(p99) and max(p99) < a.max_p99_ms * 1000,
            f"max resident memory per node at most {a.max_rss_mib} MiB":
                bool(rss) and max(rss) <= a.max_rss_mib * 1024,
        }
        if "reconverge_s" in r:
            out[f"full mesh again within {a.max_reconnect_s} s of the restart"] = \
                r["reconverge_s"] <= a.max_reconnect_s
        return out

    def latency_report(self):
        s = self.latencies_us
        return {"samples": len(s), "p50": quantile(s, 0.5), "p90": quantile(s, 0.9),
                "p99": quantile(s, 0.99), "max": max(s) if s else None}

    def usage_report(self):
        per = {n.index: n.usage() for n in self.nodes}
        cpu = [u["cpu_s"] for u in per.values() if u]
        rss = [u["peak_rss_kib"] for u in per.values() if u and u["peak_rss_kib"]]
        now = [u["rss_kib"] for u in per.values() if u and u["rss_kib"]]
        return {"total_cpu_s": round(sum(cpu), 3), "max_cpu_s": round(max(cpu), 3) if cpu else None,
                "median_peak_rss_kib": quantile(rss, 0.5), "max_peak_rss_kib": max(rss) if rss else None,
                "median_rss_kib": quantile(now, 0.5), "max_rss_kib": max(now) if now else None,
                "per_node": per}

    def cleanup(self):
        for n in self.nodes:
            n.stop(kill=True)
        self.net.destroy()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--nodes", type=int, default=30)
    p.add_argument("--tool", default=os.path.join(here, "..", "..", "build", "bin", "tavix-p2p"))
    p.add_argument("--messages", type=int, default=5, help="per node and topic")
    p.add_argument("--size", type=int, default=256, help="bytes per message")
    p.add_argument("--gap-ms", type=int, default=100, help="between two publishes of one node")
    p.add_argument("--rate", type=float, default=0.0,
                   help="messages per second per node, over all topics in turn (instead of "
                        "--gap-ms bursts); --messages stays per topic")
    p.add_argument("--max-p99-ms", type=float, default=2000, help="target: p99 publish-to-delivery")
    p.add_argument("--max-reconnect-s", type=float, default=5, help="target: full mesh again")
    p.add_argument("--max-rss-mib", type=float, default=24, help="target: resident memory per node")
    p.add_argument("--per-node", action="store_true", help="list every node's CPU and memory")
    p.add_argument("--churn", type=int, default=0, help="nodes killed and restarted before a second round")
    p.add_argument("--converge-timeout", type=float, default=90.0)
    p.add_argument("--deliver-timeout", type=float, default=30.0)
    p.add_argument("--settle", type=float, default=2.0, help="seconds between full mesh and publishing")
    p.add_argument("--json", action="store_true", help="print the report as one JSON object")
    a = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: network namespaces need root", file=sys.stderr)
        return SKIP
    if not os.access(a.tool, os.X_OK):
        print(f"no tavix-p2p at {a.tool} (build it or pass --tool)", file=sys.stderr)
        return 1
    if a.churn >= a.nodes:
        print("--churn must leave some nodes running", file=sys.stderr)
        return 2
    run = Run(a)
    try:
        report, status = run.main()
    finally:
        run.cleanup()
    if a.json:
        print(json.dumps(report))
    else:
        print_report(report, a.per_node)
    return status


def print_report(r, per_node=False):
    print(f"nodes: {r['nodes']}  load before: {r['load_before']}")
    if "error" in r:
        print(f"FAILED: {r['error']}")
        if "connections" in r:
            print("peers per node:", r["connections"])
        return
    print(f"full mesh of connections after {r['converge_s']} s "
          f"({r['disconnects_before_round1']} connections closed on the way)")
    for name in ("round1", "round2"):
        if name in r:
            x = r[name]
            print(f"{name}: {x['published']} published, {x['delivered']}/{x['expected_deliveries']} deliveries, "
                  f"{x['missing']} missing, {x['duplicates']} duplicates")
            if x["missing_by_pair"]:
                print("  missing by origin->receiver (worst 20):", x["missing_by_pair"])
    for name in ("latency_us", "latency2_us"):
        if name in r:
            x = r[name]
            print(f"{name}: p50 {x['p50']}  p90 {x['p90']}  p99 {x['p99']}  max {x['max']}  ({x['samples']} samples)")
    if "reconverge_s" in r:
        print(f"restarted nodes connected again after {r['reconnect_first_s']} s, "
              f"full mesh again {r['reconverge_s']} s after the restart")
    for name in ("usage", "usage2"):
        if name not in r:
            continue
        u = r[name]
        print(f"after {'round 1' if name == 'usage' else 'round 2'}: CPU {u['total_cpu_s']} s in all, "
              f"{u['max_cpu_s']} s at most per node; RSS median {u['median_rss_kib']} KiB, max "
              f"{u['max_rss_kib']} KiB (peak median {u['median_peak_rss_kib']}, max {u['max_peak_rss_kib']})")
        if per_node:
            for i, x in sorted(u["per_node"].items()):
                if x:
                    print(f"  node {i}: cpu {x['cpu_s']:.2f} s over {x['wall_s']:.1f} s, rss {x['rss_kib']} KiB "
                          f"(peak {x['peak_rss_kib']})")
    print(f"publish errors {r['publish_errors']}; load after round 1: {r['load_after']}")
    for target, met in r.get("targets", {}).items():
        print(f"target {'met' if met else 'MISSED'}: {target}")


if __name__ == "__main__":
    sys.exit(main())
