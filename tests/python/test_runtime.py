"""The reference node runtime as the desktop app sees it: a process that serves
GET /node_id on its dashboard once up and exits on SIGTERM."""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

from tavix_bindings import Keypair

NODE = pathlib.Path(__file__).resolve().parents[2] / "runtime" / "node.py"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url: str):
    try:
        with urllib.request.urlopen(url, timeout=1.5) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return None, ""


def start_runtime(state: pathlib.Path):
    port = free_port()
    env = dict(os.environ, XDG_STATE_HOME=str(state), TAVIX_LIBP2P_NAMESPACE="runtime-test")
    proc = subprocess.Popen(
        [sys.executable, str(NODE), "--listen", "/ip4/127.0.0.1/tcp/0", "--dashboard-port", str(port)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
    )
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 20
    while get(base + "/node_id")[0] != 200:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise AssertionError("runtime did not come up:\n" + proc.communicate()[0])
        time.sleep(0.1)
    return proc, base


def children(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def stop(proc) -> str:
    proc.send_signal(signal.SIGTERM)
    output, _ = proc.communicate(timeout=10)
    assert proc.returncode == 0, output
    return output


def test_dashboard_reports_the_node_id_and_sigterm_stops_everything(tmp_path):
    proc, base = start_runtime(tmp_path)
    try:
        identity = tmp_path / "tavix" / "identity.key"
        status, body = get(base + "/node_id")
        assert status == 200
        assert body == Keypair.from_bytes(identity.read_bytes()).to_node_id()
        assert identity.stat().st_mode & 0o777 == 0o600
        assert get(base + "/nothing-here")[0] == 404
        node_processes = children(proc.pid)
        assert len(node_processes) == 1  # the control-plane node
    finally:
        output = stop(proc)
    assert "runtime-test" not in output  # the namespace is never printed
    assert get(base + "/node_id")[0] is None
    assert not os.path.exists(f"/proc/{node_processes[0]}")


def test_identity_survives_a_restart(tmp_path):
    proc, base = start_runtime(tmp_path)
    first = get(base + "/node_id")[1]
    stop(proc)
    proc, base = start_runtime(tmp_path)
    try:
        assert get(base + "/node_id")[1] == first
    finally:
        stop(proc)
