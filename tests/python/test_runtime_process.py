"""The node runtime as a process, the way the desktop app and an operator see it: each
runtime in a network namespace of its own (its mDNS stays there), its key in a
temporary state directory."""

import os
import socket
import stat
import urllib.request

import pytest

from netns import entered, namespace
from runtime_proc import Runtime
from tavix_bindings import Keypair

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
            # An open page (its live stream) must not hold the shutdown up.
            with entered(ns):
                stream = urllib.request.urlopen(second.base + "/api/events", timeout=10)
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


def test_a_taken_dashboard_port_or_an_unusable_key_ends_the_runtime_with_a_reason(tmp_path):
    with namespace(f"tvrp{os.getpid()}") as ns:
        with entered(ns):
            squatter = socket.create_server(("127.0.0.1", 52415))
        try:
            with Runtime(ns, tmp_path / "a") as runtime:
                assert runtime.process.wait(60) == 1
                assert "cannot serve the dashboard on 127.0.0.1:52415" in runtime.log()
        finally:
            squatter.close()

        key = tmp_path / "b" / "tavix" / "identity.key"
        key.parent.mkdir(parents=True)
        key.write_bytes(b"not a key")
        with Runtime(ns, tmp_path / "b") as runtime:
            assert runtime.process.wait(60) == 1
            assert f"node key {key} is not a 32-byte key" in runtime.log()
        assert key.read_bytes() == b"not a key"  # never replaced: that would be a new identity
