"""A node runtime on a LAN with a hostile host: for 30 s it announces a hundred made-up
peers a second by mDNS, from a hundred addresses of its own on the link (each pointing at
a port that accepts TCP and never answers) and from ten addresses off the link (which a
route on the node's side would let it dial). The node must stay within its descriptor
and CPU bounds, keep its log and dashboard quiet and answering, never dial the off-link
sources, and still meet a genuine member that joins in the middle of the flood.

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
ON_LINK = [f"10.78.0.{100 + i}" for i in range(100)]
OFF_LINK = [f"10.79.0.{100 + i}" for i in range(10)]
SPOOFED_PORT = 4600
FLOOD_SECONDS = 30
# Long enough for the flood to fill what it can and for the first dials to stall.
ATTACK_BEFORE_MEMBER = 10
MEMBER_WITHIN = 5.0
MAX_DESCRIPTORS = 256
# CPU time over wall time while flooded: a full core before the limits.
MAX_CPU_SHARE = 0.5
MAX_LOG_GROWTH = 1 << 20
DASHBOARD_WITHIN = 1.0


def in_namespace(ns: str, *argv: str, **kw) -> subprocess.Popen:
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=CLUSTER)
    return subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, *argv], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def spoofed_port_connections(ns: str) -> list[tuple[str, str]]:
    """(local, peer) of every established connection to the spoofed port, as the hostile
    side sees them: local is the spoofed address the node dialled, peer the node."""
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-Htn", "state", "established",
                          f"( sport = :{SPOOFED_PORT} )"], capture_output=True, text=True, check=True).stdout
    return [(fields[-2], fields[-1]) for fields in (line.split() for line in out.splitlines()) if len(fields) >= 4]


def test_announced_peers_that_never_answer_leave_the_node_serving_and_meeting_members(tmp_path):
    with namespace_pair(f"tvsp{os.getpid() % 10000}") as (a, b):
        for source in ON_LINK:
            subprocess.run(["ip", "-n", b, "addr", "add", f"{source}/24", "dev", f"{b}v"], check=True)
        for source in OFF_LINK:
            subprocess.run(["ip", "-n", b, "addr", "add", f"{source}/24", "dev", f"{b}v"], check=True)
        # The node could reach the off-link sources if it tried: only its own rule stops it.
        subprocess.run(["ip", "-n", a, "route", "add", "10.79.0.0/24", "dev", f"{a}v"], check=True)
        member = spoofer = None
        try:
            with Runtime(a, tmp_path / "node", cluster=CLUSTER) as node:
                node.wait_ready()
                log_before = node.log_path.stat().st_size
                cpu_before = cpu_seconds(node.process.pid)
                spoofer = in_namespace(b, str(HERE / "mdns_spoofer.py"),
                                       json.dumps({"sources": ON_LINK + OFF_LINK, "port": SPOOFED_PORT,
                                                   "rate": 100, "seconds": FLOOD_SECONDS}))
                assert json.loads(spoofer.stdout.readline()) == {"ready": True}
                flood_began = time.monotonic()
                most_descriptors, slowest = 0, 0.0
                dialled_off_link: list[str] = []
                dialled_on_link: set[str] = set()

                def watch(seconds: float, until=None):
                    nonlocal most_descriptors, slowest
                    end = time.monotonic() + seconds
                    while time.monotonic() < end:
                        most_descriptors = max(most_descriptors, descriptors(node.process.pid))
                        # Only the node's own dials count: the member is on both links.
                        for local, peer in spoofed_port_connections(b):
                            if not peer.startswith("10.78.0.1:"):
                                continue
                            if local.startswith("10.79.0."):
                                dialled_off_link.append(local)
                            else:
                                dialled_on_link.add(local)
                        asked = time.monotonic()
                        status, body = node.request("/api/state", timeout=5)
                        slowest = max(slowest, time.monotonic() - asked)
                        assert status == 200, (status, body)
                        if until is not None and until(json.loads(body)):
                            return time.monotonic()
                        time.sleep(0.2)
                    return None

                watch(ATTACK_BEFORE_MEMBER)
                member_seed = 44
                member_id = t.Keypair.from_bytes(bytes([member_seed]) * 32).to_node_id()
                member = in_namespace(b, str(HERE / "cp_peer.py"), "listener",
                                      json.dumps({"seed": member_seed, "seconds": FLOOD_SECONDS, "port": 4417}))
                joined = time.monotonic()
                met = watch(FLOOD_SECONDS - ATTACK_BEFORE_MEMBER,
                            lambda state: any(p["peer_id"] == member_id and p["connected"] for p in state["peers"]))
                met_after = None if met is None else met - joined
                # The rest of the flood, watched the same way.
                watch(max(0.0, flood_began + FLOOD_SECONDS - time.monotonic()))
                flooded_for = time.monotonic() - flood_began
                cpu_share = (cpu_seconds(node.process.pid) - cpu_before) / flooded_for
                log_growth = node.log_path.stat().st_size - log_before
                log = node.log()
            sent = json.loads(spoofer.stdout.readline())
        finally:
            for proc in (member, spoofer):
                if proc is not None:
                    proc.kill()
                    proc.communicate()
    print(f"flood: {sent['sent']} announcements over {flooded_for:.1f} s; member met after {met_after} s; "
          f"cpu {cpu_share:.2f} of a core; log +{log_growth} bytes; most descriptors {most_descriptors}; "
          f"slowest dashboard answer {slowest:.3f} s; spoofed addresses dialled {len(dialled_on_link)}")
    assert met_after is not None and met_after < MEMBER_WITHIN, (met_after, log[-3000:])
    # The flood really reached the node: it dialled some of the silent ports.
    assert dialled_on_link
    assert not dialled_off_link, dialled_off_link[:5]
    assert most_descriptors < MAX_DESCRIPTORS
    assert cpu_share < MAX_CPU_SHARE, cpu_share
    assert log_growth < MAX_LOG_GROWTH, (log_growth, log[-3000:])
    assert slowest < DASHBOARD_WITHIN
