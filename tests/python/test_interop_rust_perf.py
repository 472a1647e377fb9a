"""The perf protocol and connection setup between our tool (`tavix-p2p listen|perf|
handshakes`) and the transport modes of the rust-libp2p peer in interop/rust, on loopback,
each side as listener and as dialer: byte counts that cross chunk edges arrive exactly,
setups and closes repeat cleanly, and a dialer of another cluster namespace is kept out.
Skipped when the rust peer is not built (scripts/bootstrap builds it with cargo)."""

import os
import pathlib
import queue
import shutil
import subprocess
import threading

import pytest

pytestmark = pytest.mark.timeout(120)

TARGET = pathlib.Path(os.environ.get("TAVIX_CARGO_TARGET_DIR", pathlib.Path.home() / ".cache/tavix/cargo-target"))
RUST_PEER = TARGET / "release" / "gossip_bench_peer"
# Odd sizes: neither side's 64 KiB chunks nor yamux's frames divide them.
UPLOAD = 3 * 1024 * 1024 + 17
DOWNLOAD = 2 * 1024 * 1024 + 3


def program(kind):
    return ["tavix-p2p"] if kind == "ours" else [str(RUST_PEER)]


class Listener:
    def __init__(self, kind, namespace):
        env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=namespace)
        self.proc = subprocess.Popen(program(kind) + ["listen", "--listen", "/ip4/127.0.0.1/tcp/0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.addr = self.expect("listening ").split()[1]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout=20):
        while True:
            line = self.lines.get(timeout=timeout)
            assert line is not None, f"listener exited while waiting for '{prefix}'"
            if line.startswith(prefix):
                return line

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def dial(kind, namespace, *args):
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=namespace)
    return subprocess.run(program(kind) + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env, timeout=60)


def values(text):
    return dict(w.split("=", 1) for w in text.split() if "=" in w)


@pytest.fixture
def listener():
    if not RUST_PEER.is_file():
        pytest.skip(f"the rust peer is not built ({RUST_PEER}): run scripts/bootstrap")
    if not shutil.which("tavix-p2p"):
        pytest.skip("tavix-p2p is not built")
    started = []
    yield lambda kind, ns: started.append(Listener(kind, ns)) or started[-1]
    for s in started:
        s.stop()


PAIRS = [("ours", "rust"), ("rust", "ours")]


@pytest.mark.parametrize("dialer,listening", PAIRS)
def test_perf_moves_exact_byte_counts_both_ways(listener, dialer, listening):
    ns = f"perf-{os.getpid()}"
    server = listener(listening, ns)
    r = dial(dialer, ns, "perf", server.addr, "--upload", str(UPLOAD), "--download", str(DOWNLOAD))
    assert r.returncode == 0, r.stderr
    got = values(r.stdout)
    # The dialer checks the download's length itself, and fails on a short or long one.
    assert (got.get("upload_bytes"), got.get("download_bytes")) == (str(UPLOAD), str(DOWNLOAD)), r.stdout
    if listening == "rust":
        # The rust listener says what it took in and sent back.
        assert values(server.expect("perf ")) == {"received": str(UPLOAD), "sent": str(DOWNLOAD)}
    # One-way runs (the bench's shape), then the same listener still answers.
    for up, down in ((UPLOAD, 0), (0, DOWNLOAD)):
        r = dial(dialer, ns, "perf", server.addr, "--upload", str(up), "--download", str(down))
        assert r.returncode == 0, r.stderr
        got = values(r.stdout)
        assert (got["upload_bytes"], got["download_bytes"]) == (str(up), str(down))


@pytest.mark.parametrize("dialer,listening", PAIRS)
def test_handshake_loop_sets_up_and_closes_repeatedly(listener, dialer, listening):
    ns = f"handshakes-{os.getpid()}"
    server = listener(listening, ns)
    r = dial(dialer, ns, "handshakes", server.addr, "--count", "20")
    assert r.returncode == 0, r.stderr
    got = values(r.stdout)
    assert got.get("count") == "20" and float(got["per_second"]) > 0, r.stdout
    if listening == "rust":
        assert all(values(server.expect("perf ")) == {"received": "0", "sent": "0"} for _ in range(20))


@pytest.mark.parametrize("dialer,listening", PAIRS)
def test_dialer_of_another_namespace_is_kept_out(listener, dialer, listening):
    server = listener(listening, f"perf-ns-{os.getpid()}")
    for command in (["perf", server.addr, "--upload", "1000", "--download", "1000"],
                    ["handshakes", server.addr, "--count", "1"]):
        r = dial(dialer, f"other-{os.getpid()}", *command)
        assert r.returncode == 1, (command, r.stdout, r.stderr)
        assert "bytes=" not in r.stdout and "per_second" not in r.stdout
