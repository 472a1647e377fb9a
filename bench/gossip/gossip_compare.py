#!/usr/bin/env python3
"""Gossip between two processes on loopback, for three pairs: our nodes (`tavix-p2p node
--no-mdns`), a rust-libp2p gossipsub pair (interop/rust) and a js-libp2p one
(interop/js/gossip_bench_peer.mjs), all driven through the same stdin/stdout lines. For
1 KiB and 1 MiB messages: publish-to-delivery latency with the messages spaced out,
messages per second with them back to back, and the receiver's CPU time per delivered
message. Each figure is measured --repeat times, the stacks taking turns, and printed as
best and median with the machine's load when it was taken; the ratios are ours over
theirs (above 1: we are ahead, for rates; below 1 for latency and CPU).

Needs a built tavix-p2p, `npm ci` in interop/js and the rust peer built (scripts/bootstrap
does both); a stack whose peer is missing is left out with a note.
"""

import argparse
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TOPIC = "bench"
STACKS = ("tavix", "rust", "js")
# Where scripts/bootstrap builds the rust peer: the cargo target folder the repo's crates share.
RUST_TARGET = os.environ.get("TAVIX_CARGO_TARGET_DIR", os.path.expanduser("~/.cache/tavix/cargo-target"))
# size -> (latency messages, gap ms, throughput messages)
PLAN = {1024: (200, 5, 5000), 1024 * 1024: (20, 100, 100)}


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Peer:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout):
        until = time.monotonic() + timeout
        while True:
            left = until - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no '{prefix}' line")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"peer exited while waiting for '{prefix}'")
            if line.startswith(prefix):
                return line

    def stats(self):
        self.send("stats")
        out = {}
        while True:
            line = self.expect("stats", 10)
            if line == "stats-end":
                return out
            words = line.split()
            if words[1] == TOPIC:
                out = {k: int(v) for k, v in (w.split("=") for w in words[2:])}

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()


def fields(line):
    return dict(w.split("=", 1) for w in line.split()[3:] if "=" in w)


class Pair:
    def __init__(self, name, command, env):
        self.name = name
        self.sender = None
        self.receiver = Peer(command(["--subscribe", TOPIC]), env)
        try:
            self.connect(command, env)
        except Exception:
            self.stop()
            raise

    def connect(self, command, env):
        addr = self.receiver.expect("listening ", 20).split()[1]
        self.sender = Peer(command(["--subscribe", TOPIC, "--bootstrap", addr]), env)
        self.sender.expect("connected ", 30)
        # Ready once a publish finds the receiver subscribed and the receiver has it.
        until = time.monotonic() + 30
        while time.monotonic() < until:
            self.sender.send(f"publish {TOPIC} 64 1")
            if fields(self.sender.expect("burst ", 30)).get("ok") == "1":
                break
            time.sleep(0.3)
        self.wait_count(1, 10)
        self.receiver.send("reset")

    def wait_count(self, n, stall_timeout):
        """Polls the receiver until `n` messages are in or nothing new came for a while."""
        last, last_change = -1, time.monotonic()
        while True:
            s = self.receiver.stats()
            count = s.get("count", 0)
            if count >= n:
                return s
            if count != last:
                last, last_change = count, time.monotonic()
            elif time.monotonic() - last_change > stall_timeout:
                return s
            time.sleep(0.05)

    def reset(self):
        # The stats round trip makes sure the reset is done before anything is sent.
        self.receiver.send("reset")
        self.receiver.stats()

    def latency(self, size, n, gap):
        self.reset()
        self.sender.send(f"publish {TOPIC} {size} {n} {gap}")
        self.sender.expect("burst ", 120)
        s = self.wait_count(n, 10)
        self.receiver.send("reset")
        return {"p50_ms": s.get("p50_us", 0) / 1000, "p99_ms": s.get("p99_us", 0) / 1000,
                "delivered": s.get("count", 0), "sent": n, "load": load()}

    def throughput(self, size, n):
        self.reset()
        cpu0 = cpu_seconds(self.receiver.proc.pid)
        start_ns = time.time_ns()
        self.sender.send(f"publish {TOPIC} {size} {n} 0")
        sent = fields(self.sender.expect("burst ", 300))
        s = self.wait_count(n, 10)
        cpu = cpu_seconds(self.receiver.proc.pid) - cpu0
        self.receiver.send("reset")
        count = s.get("count", 0)
        seconds = max(1e-9, (s.get("last_ns", start_ns) - start_ns) / 1e9)
        return {"msgs_per_s": count / seconds, "mib_per_s": count * size / seconds / 2**20,
                "cpu_us_per_msg": cpu * 1e6 / max(1, count), "delivered": count, "sent": int(sent.get("ok", 0)),
                "load": load(), "publish_error": sent.get("last_error")}

    def stop(self):
        if self.sender:
            self.sender.stop()
        self.receiver.stop()


def summarize(samples, key, higher_is_better):
    values = [s[key] for s in samples]
    if not values:
        return float("nan"), float("nan")
    best = max(values) if higher_is_better else min(values)
    return best, statistics.median(values)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "tavix-p2p"))
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--rust-peer", default=os.path.join(RUST_TARGET, "release", "gossip_bench_peer"),
                   help="the built interop/rust peer (scripts/bootstrap builds it)")
    p.add_argument("--sizes", default="1024,1048576")
    p.add_argument("--stacks", default=",".join(STACKS), help="which of tavix,rust,js to run")
    a = p.parse_args(argv)
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=f"gossip-bench-{os.getpid()}")
    js = os.path.join(ROOT, "interop", "js", "gossip_bench_peer.mjs")
    # Loopback only and no mDNS: nothing leaves the machine's own namespace.
    commands = {
        "tavix": lambda extra: [a.tool, "node", "--no-mdns", "--summary", "--listen", "/ip4/127.0.0.1/tcp/0"] + extra,
        "rust": lambda extra: [a.rust_peer] + extra,
        "js": lambda extra: ["node", js] + extra,
    }
    missing = {
        "tavix": None if os.access(a.tool, os.X_OK) else f"no tavix-p2p at {a.tool}: build it (scripts/build)",
        "rust": None if os.access(a.rust_peer, os.X_OK) else
        f"no rust peer at {a.rust_peer}: run scripts/bootstrap (cargo build in interop/rust)",
        "js": None if os.path.isdir(os.path.join(ROOT, "interop", "js", "node_modules")) else
        "interop/js has no node_modules: run scripts/bootstrap (npm ci there)",
    }
    wanted = [s for s in a.stacks.split(",") if s]
    unknown = [s for s in wanted if s not in commands]
    if unknown or "tavix" not in wanted:
        print(f"--stacks takes tavix (always) and any of rust,js; got {a.stacks}", file=sys.stderr)
        return 2
    if missing["tavix"]:
        print(missing["tavix"], file=sys.stderr)
        return 1
    for name in wanted:
        if missing[name]:
            print(f"leaving {name} out: {missing[name]}", file=sys.stderr)
    stacks = {name: commands[name] for name in wanted if not missing[name]}
    sizes = [int(x) for x in a.sizes.split(",")]
    results = {name: {size: {"latency": [], "throughput": []} for size in sizes} for name in stacks}
    # A fresh pair for every run: one stack's trouble in a run cannot spill into the next.
    for rep in range(a.repeat):
        for size in sizes:
            n_lat, gap, n_tp = PLAN.get(size, (50, 20, 500))
            for name, command in stacks.items():
                pair = None
                try:
                    pair = Pair(name, command, env)
                    lat = pair.latency(size, n_lat, gap)
                    tp = pair.throughput(size, n_tp)
                except (TimeoutError, RuntimeError) as err:
                    print(f"run {rep + 1} {name:5} {size:>8} B: failed: {err} (load {load()})", flush=True)
                    continue
                finally:
                    if pair:
                        pair.stop()
                results[name][size]["latency"].append(lat)
                results[name][size]["throughput"].append(tp)
                print(f"run {rep + 1} {name:5} {size:>8} B: latency p50 {lat['p50_ms']:.2f} ms p99 "
                      f"{lat['p99_ms']:.2f} ms ({lat['delivered']}/{lat['sent']}, load {lat['load']}); "
                      f"{tp['msgs_per_s']:.0f} msg/s {tp['mib_per_s']:.1f} MiB/s, receiver "
                      f"{tp['cpu_us_per_msg']:.1f} us CPU/msg "
                      f"({tp['delivered']}/{tp['sent']} of {n_tp}, load {tp['load']})"
                      + (f" last publish error: {tp['publish_error']}" if tp["publish_error"] else ""),
                      flush=True)

    others = [name for name in stacks if name != "tavix"]
    print("\nbest / median over", a.repeat, "runs (ratios of medians: " +
          ", ".join(f"ours / {o}" for o in others) + ")")
    for size in sizes:
        row = {}
        for name in stacks:
            r = results[name][size]
            row[name] = {
                "msgs_per_s": summarize(r["throughput"], "msgs_per_s", True),
                "p50_ms": summarize(r["latency"], "p50_ms", False),
                "p99_ms": summarize(r["latency"], "p99_ms", False),
                "cpu_us_per_msg": summarize(r["throughput"], "cpu_us_per_msg", False),
            }
        for metric in ("msgs_per_s", "p50_ms", "p99_ms", "cpu_us_per_msg"):
            ours = row["tavix"][metric][1]
            cells = "   ".join(f"{name} {row[name][metric][0]:10.2f} / {row[name][metric][1]:10.2f}" for name in stacks)
            ratios = "  ".join(f"/{o} {ours / row[o][metric][1]:.2f}" if row[o][metric][1] else f"/{o} nan"
                               for o in others)
            print(f"{size:>8} B {metric:15} {cells}   ratio {ratios}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
