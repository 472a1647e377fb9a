"""The node runtime as a process, the way the desktop app and an operator see it: each
runtime in a network namespace of its own (its mDNS stays there), its key in a
temporary state directory."""

import os
import signal
import socket
import stat
import time
import urllib.request

import pytest

from netns import entered, namespace
from runtime_proc import Runtime
from tavix_bindings import Keypair
from tavix_node.cli import EXIT_MEANING

pytestmark = pytest.mark.timeout(240)


def listening_addresses(pid: int, port: int) -> set[str]:
    """Local IPv4 addresses of the TCP sockets listening on `port` in the network
    namespace of process `pid`."""
    found = set()
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            address, hex_port = fields[1].split(":")
            if fields[3] == "0A" and int(hex_port, 16) == port:  # 0A: LISTEN
                found.add(socket.inet_ntoa(bytes.fromhex(address)[::-1]))
    return found


def test_the_node_keeps_its_id_through_sigkill_and_stops_on_one_sigterm(tmp_path):
    with namespace(f"tvrk{os.getpid()}") as ns:
        with Runtime(ns, tmp_path) as first:
            node_id = first.wait_ready()
            key = first.key_path
            assert node_id == Keypair.from_bytes(key.read_bytes()).to_node_id()
            assert stat.S_IMODE(key.stat().st_mode) == 0o600
            assert stat.S_IMODE(key.parent.stat().st_mode) == 0o700
            first.kill()  # SIGKILL: no chance to tidy up
            assert first.process.returncode == -9

        with Runtime(ns, tmp_path) as second:
            assert second.wait_ready() == node_id
            # Only loopback can reach the dashboard, even though the node listens on
            # every interface for its peers.
            assert listening_addresses(second.process.pid, 52415) == {"127.0.0.1"}
            snap = second.state()
            assert snap["node_id"] == node_id
            assert snap["listen_addresses"], "the control plane reported no listen address"
            # The dashboard's data needs the run's token, kept owner-only beside the key.
            assert second.token_path.stat().st_mode & 0o777 == 0o600
            token = second.token()
            assert second.request("/api/state", authorized=False)[0] == 401
            # An open page (its live stream) must not hold the shutdown up.
            with entered(ns):
                stream = urllib.request.urlopen(urllib.request.Request(
                    second.base + "/api/events", headers={"Authorization": f"Bearer {token}"}),
                    timeout=10)
            assert stream.readline() == b"event: state\n"
            second.terminate()
            stream.close()
            assert second.request("/node_id")[0] is None  # nothing answers any more

    assert sorted(p.name for p in key.parent.iterdir()) == ["identity.key"]
    log = second.log()
    assert f"node id {node_id}" in log and "stopped" in log
    # The namespace admits nodes to the cluster; the key is the node. Neither is logged.
    assert "runtime-test" not in log
    secret = key.read_bytes()
    assert secret.hex() not in log and secret.hex().upper() not in log
    assert token not in log  # a log file is no place for the dashboard's token either


def squat_on_the_dashboard_port(ns, state_home):
    with entered(ns):
        return socket.create_server(("127.0.0.1", 52415))


def leave_an_unusable_key(ns, state_home):
    key = state_home / "tavix" / "identity.key"
    key.parent.mkdir(parents=True)
    key.write_bytes(b"not a key")


def ctrl_c_twice(runtime):
    runtime.process.send_signal(signal.SIGINT)
    deadline = time.monotonic() + 10
    while "SIGINT: stopping on request" not in runtime.log() and time.monotonic() < deadline:
        time.sleep(0.01)
    runtime.process.send_signal(signal.SIGINT)  # impatient: it is already stopping


# name, what is wrong before it starts, what is done to it once ready (None: it never
# gets there), exit status, a line its log must have, whether it logs "stopping".
ENDINGS = [
    ("a taken dashboard port", squat_on_the_dashboard_port, None, 1,
     "cannot serve the dashboard on 127.0.0.1:52415", True),
    ("an unusable key", leave_an_unusable_key, None, 1, "is not a 32-byte key", False),
    ("Ctrl-C twice", None, ctrl_c_twice, 0, "SIGINT: stopping on request", True),
]


@pytest.mark.parametrize("name, wrong, then, status, logged, stopping", ENDINGS,
                         ids=[e[0] for e in ENDINGS])
def test_how_the_runtime_ended_is_in_its_exit_status_and_its_last_line(
        name, wrong, then, status, logged, stopping, tmp_path):
    with namespace(f"tvrp{os.getpid()}") as ns:
        left = wrong(ns, tmp_path) if wrong is not None else None
        try:
            with Runtime(ns, tmp_path) as runtime:
                if then is not None:
                    runtime.wait_ready()
                    then(runtime)
                assert runtime.process.wait(60) == status, runtime.log()
        finally:
            if left is not None:
                left.close()
    log = runtime.log()
    last = log.rstrip().splitlines()[-1]
    assert last.endswith("stopped" if status == 0 else
                         f"stopped with exit status {status} ({EXIT_MEANING[status]})"), log
    assert logged in log
    assert (" stopping\n" in log) == stopping
    for crash in ("Traceback", "KeyboardInterrupt", "Fatal", "Segmentation"):
        assert crash not in log, log
    if wrong is leave_an_unusable_key:
        # Never replaced: that would be a new identity.
        assert (tmp_path / "tavix" / "identity.key").read_bytes() == b"not a key"


def test_a_runtime_out_of_descriptors_keeps_its_log_short_and_serves_again(tmp_path):
    # Any local account can open connections to the dashboard. With the process at its
    # descriptor limit, each one it cannot accept used to cost a traceback, thousands a
    # second; now a few are logged and the rest summarised, and once the connections go
    # the dashboard answers again. (The runtime needs about 60 descriptors of its own.)
    import resource

    with namespace(f"tvfd{os.getpid()}") as ns, Runtime(ns, tmp_path) as runtime:
        runtime.wait_ready()
        before = len(runtime.log())
        resource.prlimit(runtime.process.pid, resource.RLIMIT_NOFILE, (96, 96))
        held = []

        def connect(count):
            with entered(ns):
                for _ in range(count):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", 52415))
                    held.append(s)

        # Until the limit is reached (a full listen queue makes the kernel drop
        # connection attempts for a while), then some more of the same.
        deadline = time.monotonic() + 30
        while "out of system resource" not in runtime.log()[before:] and time.monotonic() < deadline:
            connect(20)
            time.sleep(0.2)
        for _ in range(10):
            connect(20)
            time.sleep(0.2)
        open_fds = len(os.listdir(f"/proc/{runtime.process.pid}/fd"))
        for s in held:
            s.close()
        runtime.wait_ready(timeout=30)
        grown = runtime.log()[before:]
        runtime.terminate()
    assert "out of system resource" in grown, f"the flood never reached the limit: {open_fds} descriptors"
    assert grown.count("Traceback") <= 3, grown[:4000]
    assert len(grown) < 32 * 1024, f"{len(grown)} bytes of log"
