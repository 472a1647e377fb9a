"""Gossip between our node (`tavix-p2p node`) and the rust-libp2p peer in interop/rust, on
loopback: both ways of dialling, messages both ways (small and 1 MiB), a rust pair on
its own, and a rust peer of another cluster namespace kept out by the private network
key. Skipped when the rust peer is not built (scripts/bootstrap builds it with cargo)."""

import os
import pathlib
import queue
import shutil
import subprocess
import threading
import time

import pytest

pytestmark = pytest.mark.timeout(120)

TARGET = pathlib.Path(os.environ.get("TAVIX_CARGO_TARGET_DIR", pathlib.Path.home() / ".cache/tavix/cargo-target"))
RUST_PEER = TARGET / "release" / "gossip_bench_peer"
TOPIC = "interop"
BIG = 1024 * 1024


class Peer:
    """One peer process driven through the stdin/stdout lines every bench peer speaks."""

    def __init__(self, argv, namespace):
        env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=namespace)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.id = self.expect("peer ").split()[1]
        self.addr = self.expect("listening ").split()[1]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def expect(self, prefix, timeout=30):
        until = time.monotonic() + timeout
        while (left := until - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"peer exited while waiting for '{prefix}' (saw {self.seen[-5:]})")
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError(f"no '{prefix}' line in {timeout} s (saw {self.seen[-5:]})")

    def publish(self, size, count=1):
        self.send(f"publish {TOPIC} {size} {count}")
        return dict(w.split("=", 1) for w in self.expect("burst ").split()[3:])

    def stats(self):
        self.send("stats")
        out = {}
        while (line := self.expect("stats")) != "stats-end":
            words = line.split()
            if words[1] == TOPIC:
                out = {k: int(v) for k, v in (w.split("=") for w in words[2:])}
        return out

    def stop(self):
        try:
            self.send("quit")
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def ours(namespace, *extra):
    return Peer(["tavix-p2p", "node", "--no-mdns", "--summary", "--listen", "/ip4/127.0.0.1/tcp/0",
                 "--subscribe", TOPIC, *extra], namespace)


def rust(namespace, *extra):
    return Peer([str(RUST_PEER), "--subscribe", TOPIC, *extra], namespace)


@pytest.fixture
def peers():
    if not RUST_PEER.is_file():
        pytest.skip(f"the rust peer is not built ({RUST_PEER}): run scripts/bootstrap")
    if not shutil.which("tavix-p2p"):
        pytest.skip("tavix-p2p is not built")
    started = []
    yield lambda make, *args: started.append(make(*args)) or started[-1]
    for p in reversed(started):
        p.stop()


def until_published(sender, timeout=30):
    """The first publish can beat the subscription exchange: retry until it reaches a peer."""
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if sender.publish(64).get("ok") == "1":
            return
        time.sleep(0.2)
    raise AssertionError("no publish reached a subscribed peer")


def until_count(receiver, n, timeout=30):
    until = time.monotonic() + timeout
    while True:
        s = receiver.stats()
        if s.get("count", 0) >= n or time.monotonic() > until:
            return s
        time.sleep(0.1)


def exchange(a, b):
    """Three small messages and a 1 MiB one each way, each delivered once and whole."""
    for sender, receiver in ((a, b), (b, a)):
        until_published(sender)
        until_count(receiver, 1)
        receiver.send("reset")
        receiver.stats()  # the answer shows the reset is done before anything new is sent
        small = sender.publish(100, 3)
        big = sender.publish(BIG)
        assert (small["ok"], small["failed"], big["ok"], big["failed"]) == ("3", "0", "1", "0"), (small, big)
        s = until_count(receiver, 4)
        assert (s.get("count"), s.get("bytes")) == (4, 3 * 100 + BIG), s
        time.sleep(0.3)  # nothing arrives twice
        assert receiver.stats()["count"] == 4


@pytest.mark.parametrize("dialer", ["ours", "rust"])
def test_ours_and_rust_exchange_whoever_dials(peers, dialer):
    ns = f"interop-rust-{os.getpid()}"
    if dialer == "ours":
        r = peers(rust, ns)
        o = peers(ours, ns, "--bootstrap", r.addr)
    else:
        o = peers(ours, ns)
        r = peers(rust, ns, "--bootstrap", o.addr)
    assert r.expect("connected ").split()[1] == o.id
    exchange(o, r)


def test_rust_pair_exchanges(peers):
    ns = f"interop-rust-pair-{os.getpid()}"
    a = peers(rust, ns)
    b = peers(rust, ns, "--bootstrap", a.addr)
    assert b.expect("connected ").split()[1] == a.id
    exchange(a, b)


@pytest.mark.parametrize("namespace", ["other", ""])
def test_other_namespace_is_kept_out(peers, namespace):
    # An empty namespace is a cluster of its own, not the same as this one's.
    o = peers(ours, f"interop-rust-ns-{os.getpid()}")
    r = peers(rust, namespace, "--bootstrap", o.addr)
    r.expect("error dial: ", 30)
    o.stats()  # our side has said all it had to say by its stats answer
    for p in (o, r):
        assert not any(line.startswith("connected ") for line in p.seen), p.seen
