"""A node runtime on a LAN with a hostile host: it announces a hundred made-up peers a
second by mDNS, from a hundred addresses of its own, each pointing at a port that accepts
TCP and never answers. The node must stay within its descriptor bounds, keep its
dashboard answering, and still meet a genuine member that joins the same link.

The hostile host and the member share one namespace (so the member hears the flood too);
the node under attack has the other."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

import tavix_bindings as t
from netns import namespace_pair
from runtime_proc import Runtime

pytestmark = pytest.mark.timeout(300)

HERE = pathlib.Path(__file__).parent
CLUSTER = "hostile-lan"
SOURCES = [f"10.78.0.{100 + i}" for i in range(100)]
# Long enough that every hostile address has been dialled and has stalled once.
ATTACK_BEFORE_MEMBER = 25
WATCH_SECONDS = 25
MEMBER_WITHIN = 15
MAX_DESCRIPTORS = 256
DASHBOARD_WITHIN = 1.0


def in_namespace(ns: str, *argv: str, **kw) -> subprocess.Popen:
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=CLUSTER)
    return subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, *argv], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_announced_peers_that_never_answer_leave_the_node_serving_and_meeting_members(tmp_path):
    with namespace_pair(f"tvsp{os.getpid() % 10000}") as (a, b):
        for source in SOURCES:
            subprocess.run(["ip", "-n", b, "addr", "add", f"{source}/24", "dev", f"{b}v"], check=True)
        seconds = ATTACK_BEFORE_MEMBER + WATCH_SECONDS + 10
        spoofer = in_namespace(b, str(HERE / "mdns_spoofer.py"),
                               json.dumps({"sources": SOURCES, "port": 4600, "rate": 100, "seconds": seconds}))
        member = None
        try:
            assert json.loads(spoofer.stdout.readline()) == {"ready": True}
            with Runtime(a, tmp_path / "node", cluster=CLUSTER) as node:
                node.wait_ready()
                time.sleep(ATTACK_BEFORE_MEMBER)
                member_seed = 44
                member_id = t.Keypair.from_bytes(bytes([member_seed]) * 32).to_node_id()
                member = in_namespace(b, str(HERE / "cp_peer.py"), "listener",
                                      json.dumps({"seed": member_seed, "seconds": WATCH_SECONDS + 5, "port": 4417}))
                joined = time.monotonic()
                met_after, most_descriptors, slowest = None, 0, 0.0
                while time.monotonic() - joined < WATCH_SECONDS:
                    most_descriptors = max(most_descriptors, descriptors(node.process.pid))
                    asked = time.monotonic()
                    status, body = node.request("/api/state", timeout=5)
                    slowest = max(slowest, time.monotonic() - asked)
                    assert status == 200, (status, body)
                    peers = json.loads(body)["peers"]
                    if met_after is None and any(p["peer_id"] == member_id and p["connected"] for p in peers):
                        met_after = time.monotonic() - joined
                    time.sleep(0.5)
                log = node.log()
                # The flood really reached the node: it is dialling the silent ports.
                held = subprocess.run(["ip", "netns", "exec", b, "ss", "-Htn", "state", "established",
                                       "( sport = :4600 )", "dst", "10.78.0.1"],
                                      capture_output=True, text=True, check=True).stdout.splitlines()
        finally:
            for proc in (member, spoofer):
                if proc is not None:
                    proc.kill()
                    proc.communicate()
    assert met_after is not None and met_after < MEMBER_WITHIN, (met_after, log[-3000:])
    assert len(held) > 0
    assert most_descriptors < MAX_DESCRIPTORS
    assert slowest < DASHBOARD_WITHIN
