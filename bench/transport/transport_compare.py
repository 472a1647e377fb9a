#!/usr/bin/env python3
"""Our transport stack against rust-libp2p's, each talking to itself over one connection:
TCP + the cluster's private network + Noise + yamux, with the perf protocol on top
(`tavix-p2p listen|perf|handshakes` and the same commands of the rust peer in
interop/rust). For each pair: upload and download throughput of one stream and the CPU
each side spends per byte (sender and receiver), connection setups per second and the
CPU each side spends per setup. The listener's CPU comes from /proc of the running
process, the dialer's from the kernel's account of it when it exits. Every figure is the
median of --repeat runs, each run with fresh processes; the ratios are ours over rust's,
printed against the targets (throughput 2.5x both ways, setups 2x).

Runs on loopback, or with --netns across a veth pair between two network namespaces it
makes (root). Needs a built tavix-p2p and the rust peer (scripts/bootstrap builds it);
build/bench/transport/crypto_limit, when built, adds our sides as a fraction of this
CPU's one-core crypto limit.
"""

import argparse
import contextlib
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
# Where scripts/bootstrap builds the rust peer: the cargo target folder the repo's crates share.
RUST_TARGET = os.environ.get("TAVIX_CARGO_TARGET_DIR", os.path.expanduser("~/.cache/tavix/cargo-target"))
TARGETS = {"upload_mb_s": 2.5, "download_mb_s": 2.5, "handshakes_per_s": 2.0}
# How long one client run may take before it counts as failed.
CLIENT_TIMEOUT_S = 600
# Namespaces of --netns: the listener's side and the dialer's, and their veth addresses.
NETNS_SUBNET = "10.79.0"


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def cpu_seconds(pid):
    """CPU time (user + system) a running process has used so far: the sum over its threads
    from /proc, in nanoseconds where the kernel keeps scheduler figures, else in clock ticks."""
    total, found = 0, False
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
                found = True
    except (FileNotFoundError, IndexError, ValueError):
        found = False
    if found:
        return total / 1e9
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Stack:
    """How one stack's listener and clients are started."""

    def __init__(self, name, program, quiet):
        self.name, self.program, self.quiet = name, program, quiet

    def listen(self, addr):
        return [self.program, "listen", "--listen", addr] + self.quiet

    def perf(self, addr, upload, download):
        return [self.program, "perf", addr, "--upload", str(upload), "--download", str(download)] + self.quiet

    def handshakes(self, addr, count):
        return [self.program, "handshakes", addr, "--count", str(count)] + self.quiet


class Listener:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        self.addr = None
        for line in self.proc.stdout:
            if line.startswith("listening "):
                self.addr = line.split()[1]
                break
        if not self.addr:
            self.stop()
            raise RuntimeError(f"{argv[0]} listen printed no address")
        # Keep reading: our listener prints a line per connection, and a full pipe would stall it.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_client(argv, env):
    """Runs a client to its end; its output and the CPU it used. A client's CPU comes from
    the kernel's account of the reaped child (all its threads, microseconds): /proc keeps
    only clock ticks for a process that has exited."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    until = time.monotonic() + CLIENT_TIMEOUT_S
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > until:
            proc.kill()
            proc.communicate()
            raise RuntimeError(f"{' '.join(argv)}: no end in {CLIENT_TIMEOUT_S} s")
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {proc.returncode}: {err.strip()[-300:]}")
    return out, usage.ru_utime + usage.ru_stime


def field(text, name):
    m = re.search(rf"\b{name}=([0-9.eE+-]+)", text)
    if not m:
        raise RuntimeError(f"no {name}= in {text!r}")
    return float(m.group(1))


def measure(client, server, env, bytes_, handshakes, listen_addr, wrap):
    """One run of a pair on fresh processes: upload, download and handshakes."""
    listener = Listener(wrap["server"](server.listen(listen_addr)), env)
    try:
        addr = listener.addr
        r = {"load": load()}

        def client_run(argv):
            s0 = listener.cpu()
            out, c = run_client(wrap["client"](argv), env)
            return out, c, listener.cpu() - s0

        # What a run costs besides the bytes (the dialer's start, one setup, an empty
        # exchange) on either side, taken off the transfers' CPU below.
        _, base_c, base_s = client_run(client.perf(addr, 0, 0))

        def per_byte(cpu, base):
            return max(0.0, cpu - base) * 1e9 / bytes_

        # Upload: the client sends, the listener receives.
        out, c, s = client_run(client.perf(addr, bytes_, 0))
        if int(field(out, "upload_bytes")) != bytes_:
            raise RuntimeError(f"upload moved {out!r}")
        r["upload_mb_s"] = bytes_ / field(out, "upload_s") / 1e6
        r["up_sender_ns_b"], r["up_receiver_ns_b"] = per_byte(c, base_c), per_byte(s, base_s)
        # Download: the listener sends, the client receives.
        out, c, s = client_run(client.perf(addr, 0, bytes_))
        if int(field(out, "download_bytes")) != bytes_:
            raise RuntimeError(f"download moved {out!r}")
        r["download_mb_s"] = bytes_ / field(out, "download_s") / 1e6
        r["down_sender_ns_b"], r["down_receiver_ns_b"] = per_byte(s, base_s), per_byte(c, base_c)
        # Connection setups, one after another; the dialer's start alone is taken off.
        _, start_c, _ = client_run(client.handshakes(addr, 0))
        out, c, s = client_run(client.handshakes(addr, handshakes))
        r["handshakes_per_s"] = field(out, "per_second")
        r["hs_dialer_cpu_ms"] = max(0.0, c - start_c) * 1e3 / handshakes
        r["hs_listener_cpu_ms"] = s * 1e3 / handshakes
        return r
    finally:
        listener.stop()


def crypto_limit(path):
    """This CPU's one-core crypto limit in bytes per second, if the helper is built."""
    if not os.access(path, os.X_OK):
        return None
    out = subprocess.run([path], capture_output=True, text=True, timeout=120).stdout
    try:
        return field(out, "combined_mb_s") * 1e6
    except RuntimeError:
        return None


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


@contextlib.contextmanager
def veth_pair():
    """Two namespaces joined by a veth pair (listener in the first); removed afterwards."""
    a, b = f"tvxcmp{os.getpid()}a", f"tvxcmp{os.getpid()}b"
    made = []
    try:
        for ns in (a, b):
            _ip("netns", "add", ns)
            made.append(ns)
        _ip("link", "add", f"{a[-7:]}v", "type", "veth", "peer", "name", f"{b[-7:]}v")
        for ns, dev, host in ((a, f"{a[-7:]}v", 1), (b, f"{b[-7:]}v", 2)):
            _ip("link", "set", dev, "netns", ns)
            _ip("-n", ns, "addr", "add", f"{NETNS_SUBNET}.{host}/24", "dev", dev)
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "link", "set", dev, "up")
        yield a, b
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


METRICS = [
    # key, label, higher is better
    ("upload_mb_s", "upload MB/s", True),
    ("download_mb_s", "download MB/s", True),
    ("up_sender_ns_b", "upload sender CPU ns/B", False),
    ("up_receiver_ns_b", "upload receiver CPU ns/B", False),
    ("down_sender_ns_b", "download sender CPU ns/B", False),
    ("down_receiver_ns_b", "download receiver CPU ns/B", False),
    ("handshakes_per_s", "handshakes/s", True),
    ("hs_dialer_cpu_ms", "dialer CPU ms/handshake", False),
    ("hs_listener_cpu_ms", "listener CPU ms/handshake", False),
]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "tavix-p2p"))
    p.add_argument("--rust-peer", default=os.path.join(RUST_TARGET, "release", "gossip_bench_peer"),
                   help="the built interop/rust peer (scripts/bootstrap builds it)")
    p.add_argument("--crypto-limit", default=os.path.join(ROOT, "build", "bench", "transport", "crypto_limit"))
    p.add_argument("--mib", type=int, default=256, help="MiB per transfer")
    p.add_argument("--handshakes", type=int, default=200, help="connection setups per run")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--pairs", default="ours-ours,rust-rust",
                   help="dialer-listener pairs of ours and rust (the ratios need ours-ours and rust-rust)")
    p.add_argument("--netns", action="store_true", help="across a veth pair in namespaces made here (root)")
    a = p.parse_args(argv)
    if a.mib <= 0 or a.handshakes <= 0 or a.repeat <= 0:
        print("--mib, --handshakes and --repeat must be positive", file=sys.stderr)
        return 2
    stacks = {"ours": Stack("ours", a.tool, ["-q"]), "rust": Stack("rust", a.rust_peer, [])}
    pairs = []
    for pair in filter(None, a.pairs.split(",")):
        names = pair.split("-")
        if len(names) != 2 or any(n not in stacks for n in names):
            print(f"--pairs takes dialer-listener pairs of ours and rust; got {pair!r}", file=sys.stderr)
            return 2
        pairs.append((pair, stacks[names[0]], stacks[names[1]]))
    for s in stacks.values():
        if any(s in (dialer, listener) for _, dialer, listener in pairs) and not os.access(s.program, os.X_OK):
            hint = ("build it (scripts/build)" if s.name == "ours"
                    else "run scripts/bootstrap (cargo build in interop/rust)")
            print(f"no {s.name} program at {s.program}: {hint}", file=sys.stderr)
            return 1
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=f"transport-bench-{os.getpid()}")
    limit = crypto_limit(a.crypto_limit)
    bytes_ = a.mib << 20
    print(f"transport comparison: {a.mib} MiB per transfer, {a.handshakes} handshakes, {a.repeat} runs, "
          f"{'veth pair' if a.netns else 'loopback'}, {os.cpu_count()} CPUs, load {load()}")
    if limit:
        print(f"crypto limit (one core, xsalsa20 + chacha20-poly1305): {limit / 1e6:.0f} MB/s")

    with (veth_pair() if a.netns else contextlib.nullcontext()) as spaces:
        if spaces:
            listen_addr = f"/ip4/{NETNS_SUBNET}.1/tcp/0"
            wrap = {"server": lambda argv: ["ip", "netns", "exec", spaces[0]] + argv,
                    "client": lambda argv: ["ip", "netns", "exec", spaces[1]] + argv}
        else:
            listen_addr = "/ip4/127.0.0.1/tcp/0"
            wrap = {"server": lambda argv: argv, "client": lambda argv: argv}
        results = {name: [] for name, _, _ in pairs}
        # The pairs take turns within each run, so a busy spell on the machine hits them alike.
        for rep in range(a.repeat):
            for name, client, server in pairs:
                try:
                    r = measure(client, server, env, bytes_, a.handshakes, listen_addr, wrap)
                except RuntimeError as err:
                    print(f"run {rep + 1} {name:9}: failed: {err} (load {load()})", flush=True)
                    continue
                results[name].append(r)
                print(f"run {rep + 1} {name:9}: upload {r['upload_mb_s']:7.0f} MB/s, download "
                      f"{r['download_mb_s']:7.0f} MB/s, {r['handshakes_per_s']:6.0f} handshakes/s "
                      f"(load at start {r['load']}, now {load()})", flush=True)

    medians = {name: {k: statistics.median(r[k] for r in rs) for k, _, _ in METRICS}
               for name, rs in results.items() if rs}
    print(f"\nmedians over {a.repeat} runs")
    names = list(medians)
    print(f"{'':28}" + "".join(f"{n:>12}" for n in names))
    for key, label, _ in METRICS:
        print(f"{label:28}" + "".join(f"{medians[n][key]:12.2f}" for n in names))
    if "ours-ours" in medians and "rust-rust" in medians:
        ours, rust = medians["ours-ours"], medians["rust-rust"]
        print("\nratios ours / rust (rates: above 1 is ahead; CPU: below 1 is cheaper)")
        for key, label, _higher in METRICS:
            ratio = ours[key] / rust[key] if rust[key] else float("nan")
            target = TARGETS.get(key)
            verdict = ""
            if target:
                verdict = f"   target >= {target}: {'met' if ratio >= target else 'NOT met'}"
            print(f"  {label:28} {ratio:6.2f}{verdict}")
    if limit and "ours-ours" in medians:
        ours = medians["ours-ours"]
        print("\nours per CPU-second as a fraction of the crypto limit (1.0: nothing but the ciphers)")
        for key, label in (("up_sender_ns_b", "upload sender"), ("up_receiver_ns_b", "upload receiver"),
                           ("down_sender_ns_b", "download sender"), ("down_receiver_ns_b", "download receiver")):
            per_s = 1e9 / ours[key] if ours[key] else 0
            print(f"  {label:18} {per_s / 1e6:7.0f} MB per CPU-second, {per_s / limit:.2f} of the limit")
    return 0 if all(results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
