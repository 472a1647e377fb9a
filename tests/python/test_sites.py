"""Two sites on two subnets that share no multicast, joined by a router namespace that
forwards unicast only: each site's runtime bootstraps its control plane to the other
site's address and connects its data plane to a stock Zenoh router (eclipse-zenoh in
router mode, configured by `tavix-p2p zenoh-router-config`) in the router namespace.
Messages cross on both planes; a runtime of another cluster gets nothing through the
router and delivers nothing; when the router is killed and started again both sites link
again by themselves and lose nothing published after that."""

import json
import os
import pathlib
import select
import signal
import stat
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR
from netns import SITE_A_SUBNET, SITE_B_SUBNET, entered, routed_sites
from runtime_proc import Runtime

pytestmark = pytest.mark.timeout(300)

HERE = pathlib.Path(__file__).resolve().parent
TOOL = BUILD_DIR / "bin" / "tavix-p2p"
ROUTER_PORT = 7447
CONTROL_PORT = 4001
# Bootstrap dial, Noise, gossip subscriptions and the first data-plane link on a loaded
# two-core machine.
MEET_SECONDS = 60
# How soon both sites must be linked to a restarted router again.
RELINK_SECONDS = 10
# How long a site is watched for what must not happen (a link across sites without the
# router, a sample from another cluster): several of Zenoh's scouting and redial rounds.
QUIET_SECONDS = 6
READY_SECONDS = 30
DATA_TOPICS = ("--data-topic", "tavix/test", "--data-topic", "tavix/after-restart")


def router_config(folder: pathlib.Path, cluster: str, *args: str,
                  namespace: str | None = None) -> subprocess.CompletedProcess:
    """Runs the tool, inside `namespace` when given (it finds the site interfaces there,
    as it would on the router's own machine)."""
    env = dict(os.environ, TAVIX_LIBP2P_NAMESPACE=cluster)
    if namespace is None:
        args = ("--site-interface", "eth0", *args)
        return subprocess.run([str(TOOL), "zenoh-router-config", *args], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=30)
    with entered(namespace):
        return subprocess.run([str(TOOL), "zenoh-router-config", *args], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=30)


def test_router_config_keeps_the_key_in_an_owner_only_file_and_off_stdout(tmp_path):
    printed = router_config(tmp_path, "tool-test", "--listen", "tls/0.0.0.0:7447",
                            "--listen", "tls/[::]:7447")
    assert printed.returncode == 0, printed.stderr
    key_file = tmp_path / "tavix-router.key"
    key = key_file.read_text()
    assert key.startswith("-----BEGIN PRIVATE KEY-----")
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert "PRIVATE KEY" not in printed.stdout + printed.stderr
    assert "".join(key.splitlines()[1:-1])[:40] not in printed.stdout
    assert f'listen_private_key: "{key_file}"' in printed.stdout
    assert '["tls/0.0.0.0:7447","tls/[::]:7447"]' in printed.stdout
    assert '{ filters: [{ interfaces: ["eth0"] }] },' in printed.stdout
    ca = (tmp_path / "tavix-ca.pem").read_text()
    certificate = (tmp_path / "tavix-router.pem").read_text()
    assert ca.startswith("-----BEGIN CERTIFICATE-----")
    assert certificate.startswith("-----BEGIN CERTIFICATE-----") and certificate != ca

    # Again, into a file elsewhere: the key is replaced (never left wider than 0600,
    # even over a file that was), the same authority, a new member key.
    out = tmp_path / "router"
    out.mkdir()
    (out / "tavix-router.key").write_text("old")
    (out / "tavix-router.key").chmod(0o644)
    written = router_config(tmp_path, "tool-test", "--output", str(out / "router.json5"))
    assert written.returncode == 0, written.stderr
    assert written.stdout == ""
    assert stat.S_IMODE((out / "tavix-router.key").stat().st_mode) == 0o600
    assert (out / "tavix-router.key").read_text() not in (key, "old")
    assert (out / "tavix-ca.pem").read_text() == ca
    config = (out / "router.json5").read_text()
    assert f'root_ca_certificate: "{out / "tavix-ca.pem"}"' in config
    assert '["tls/0.0.0.0:7447"]' in config  # the default endpoint

    # Another cluster's router has another authority.
    other = tmp_path / "other"
    other.mkdir()
    assert router_config(other, "another-cluster").returncode == 0
    assert (other / "tavix-ca.pem").read_text() != ca


def test_router_config_puts_the_key_on_stdout_only_when_asked(tmp_path):
    inline = router_config(tmp_path, "tool-test", "--inline-key")
    assert inline.returncode == 0, inline.stderr
    assert not (tmp_path / "tavix-router.key").exists()
    assert "listen_private_key_base64:" in inline.stdout
    written = router_config(tmp_path, "tool-test", "--inline-key",
                            "--output", str(tmp_path / "router.json5"))
    assert written.returncode == 0, written.stderr
    assert stat.S_IMODE((tmp_path / "router.json5").stat().st_mode) == 0o600


@pytest.mark.parametrize("args", [
    ("--listen", "tcp/0.0.0.0:7447"),
    ("--listen", "tls/0.0.0.0:7447", "--listen", "udp/0.0.0.0:7447"),
    ("stray",),
])
def test_router_config_refuses_endpoints_off_tls_and_writes_nothing(tmp_path, args):
    refused = router_config(tmp_path, "tool-test", *args)
    assert refused.returncode == 2
    assert refused.stdout == ""
    assert list(tmp_path.iterdir()) == []


# Opens a Zenoh client session from the configuration named on the command line and
# says whether the router let it in.
CLIENT_PROBE = """
import sys, zenoh
try:
    zenoh.open(zenoh.Config.from_file(sys.argv[1])).close()
    print("opened")
except zenoh.ZError:
    print("refused")
"""


class Router:
    """The stock router as a child process in the router namespace."""

    def __init__(self, namespace: str, config: pathlib.Path, log: pathlib.Path):
        self.log_path = log
        env = dict(os.environ, RUST_LOG="warn,zenoh_link_tls=debug,zenoh_transport=debug")
        with open(log, "ab") as err, entered(namespace):
            self.process = subprocess.Popen(
                [sys.executable, str(HERE / "zenoh_router.py"), str(config)], env=env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], READY_SECONDS)
        line = self.process.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            self.kill()
            raise AssertionError(f"the router did not open: {line!r}\n{self.log()}")
        self.ready_at = time.monotonic()

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def publish(runtime: Runtime, plane: str, topic: str, text: str, seconds=MEET_SECONDS):
    """Publishes through the dashboard's endpoint, again while gossip does not yet know
    the other side subscribes (409), as the form's user would."""
    body = json.dumps({"topic": topic, "message": text, "plane": plane}).encode()
    deadline = time.monotonic() + seconds
    while True:
        status, reply = runtime.request("/api/publish", "POST", body,
                                        {"Content-Type": "application/json"})
        if status == 200:
            return
        if status != 409 or time.monotonic() > deadline:
            raise AssertionError(f"publish on {plane} refused: {status} {reply}\n{runtime.log()}")
        time.sleep(0.5)


def received_texts(snap: dict, overlay: str, topic: str) -> set[str]:
    return {m["text"] for s in snap["streams"] if s["overlay"] == overlay and s["topic"] == topic
            for m in s["messages"] if not m["outgoing"]}


def wait_until(runtime: Runtime, check, what: str, seconds=MEET_SECONDS):
    deadline = time.monotonic() + seconds
    while not check(runtime.state()):
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not seen after {seconds} s:\n{runtime.log()}")
        time.sleep(0.2)


def router_link(snap: dict) -> bool | None:
    """Whether the node's one --data-connect link is up (None: no data plane)."""
    dp = snap["data_plane"]
    if dp is None:
        return None
    [link] = dp["connect"]
    return link["up"]


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("sites")
    cluster = f"sites-test-{os.getpid()}"
    prefix = f"tvsi{os.getpid()}"
    with routed_sites(prefix) as (ns_a, ns_r, ns_b):
        made = router_config(tmp, cluster, "--output", str(tmp / "router.json5"), namespace=ns_r)
        assert made.returncode == 0, made.stderr
        # Found in the router namespace: one site per veth.
        assert f"one site per interface: {prefix}r1, {prefix}r2" in made.stderr, made.stderr
        a = Runtime(ns_a, tmp / "a", "--listen-port", str(CONTROL_PORT),
                    "--bootstrap", f"/ip4/{SITE_B_SUBNET}.2/tcp/{CONTROL_PORT}",
                    "--data-connect", f"tls/{SITE_A_SUBNET}.1:{ROUTER_PORT}", *DATA_TOPICS,
                    cluster=cluster)
        b = Runtime(ns_b, tmp / "b", "--listen-port", str(CONTROL_PORT),
                    "--bootstrap", f"/ip4/{SITE_A_SUBNET}.2/tcp/{CONTROL_PORT}",
                    "--data-connect", f"tls/{SITE_B_SUBNET}.1:{ROUTER_PORT}", *DATA_TOPICS,
                    cluster=cluster)
        routers = []
        try:
            id_a, id_b = a.wait_ready(), b.wait_ready()
            # The control plane crosses by the bootstrap dial alone...
            wait_until(a, lambda s: any(p["peer_id"] == id_b and p["connected"]
                                        for p in s["peers"]), "B's control plane from A")
            # ... while the data planes, whose scouting is multicast, stay apart until a
            # router joins them: the namespaces really forward no multicast.
            time.sleep(QUIET_SECONDS)
            for runtime in (a, b):
                snap = runtime.state()
                assert snap["data_plane"]["peers"] == 0, snap["data_plane"]
                assert router_link(snap) is False
            routers.append(Router(ns_r, tmp / "router.json5", tmp / "router.log"))
            yield {"a": a, "b": b, "ids": (id_a, id_b), "namespaces": (ns_a, ns_r, ns_b),
                   "tmp": tmp, "cluster": cluster, "routers": routers}
        finally:
            for router in routers:
                router.kill()
            a.kill()
            b.kill()


def test_messages_cross_between_the_sites_on_both_planes(sites):
    a, b = sites["a"], sites["b"]
    for runtime in (a, b):
        wait_until(runtime, lambda s: router_link(s) is True and s["data_plane"]["peers"] == 1,
                   "the link to the router")
    status, text = a.request("/metrics")
    assert status == 200
    assert f'tavix_data_plane_connect_up{{endpoint="tls/{SITE_A_SUBNET}.1:{ROUTER_PORT}"}} 1.0' \
        in text, text
    for sender, receiver, name in ((a, b, "A"), (b, a, "B")):
        control, data = f"control from {name}", f"data from {name}"
        publish(sender, "control", "tavix-test", control)
        publish(sender, "data", "tavix/test", data)
        wait_until(receiver, lambda s, control=control: control in received_texts(s, "gossipsub", "tavix-test"),
                   f"{name}'s control-plane message", 30)
        wait_until(receiver, lambda s, data=data: data in received_texts(s, "zenoh", "tavix/test"),
                   f"{name}'s data-plane sample", 30)


def test_a_node_of_another_cluster_gets_nothing_through_the_router(sites):
    a, b = sites["a"], sites["b"]
    ns_a = sites["namespaces"][0]
    [router] = sites["routers"][-1:]
    outsider = Runtime(ns_a, sites["tmp"] / "outsider", "--listen-port", str(CONTROL_PORT + 1),
                       "--data-connect", f"tls/{SITE_A_SUBNET}.1:{ROUTER_PORT}",
                       dashboard_port=52416, cluster=f"another-{sites['cluster']}")
    try:
        outsider.wait_ready()
        for runtime in (a, b):
            wait_until(runtime, lambda s: router_link(s) is True, "the link to the router")
        publish(outsider, "data", "tavix/test", "from the outsider")
        # Messages the members send after the outsider's: they reach the other site
        # through the same router, and still not the outsider.
        publish(a, "data", "tavix/test", "members only, from A")
        publish(b, "data", "tavix/test", "members only, from B")
        wait_until(b, lambda s: "members only, from A" in received_texts(s, "zenoh", "tavix/test"),
                   "A's sample on B", 30)
        wait_until(a, lambda s: "members only, from B" in received_texts(s, "zenoh", "tavix/test"),
                   "B's sample on A", 30)
        time.sleep(QUIET_SECONDS)
        publish(outsider, "data", "tavix/test", "from the outsider, later")
        time.sleep(2)
        snap = outsider.state()
        assert router_link(snap) is False
        assert snap["data_plane"]["peers"] == 0
        assert received_texts(snap, "zenoh", "tavix/test") <= {
            "from the outsider", "from the outsider, later"}  # its own samples only
        for member in (a, b):
            got = received_texts(member.state(), "zenoh", "tavix/test")
            assert not {t for t in got if t.startswith("from the outsider")}, got
    finally:
        outsider.kill()

    # The outsider already turns the router down (it does not trust the router's
    # certificate). A client that does trust it, but shows a certificate from another
    # cluster's authority, is turned away by the router itself.
    other = sites["tmp"] / "other-cluster"
    other.mkdir()
    assert router_config(other, f"another-{sites['cluster']}").returncode == 0
    config = other / "client.json5"
    config.write_text(json.dumps({
        "mode": "client",
        "connect": {"endpoints": [f"tls/{SITE_A_SUBNET}.1:{ROUTER_PORT}"]},
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
        "transport": {"link": {"tls": {
            "root_ca_certificate": str(sites["tmp"] / "tavix-ca.pem"),
            "connect_certificate": str(other / "tavix-router.pem"),
            "connect_private_key": str(other / "tavix-router.key"),
            "enable_mtls": True, "verify_name_on_connect": False}}},
    }))
    before = len(router.log())
    with entered(ns_a):
        probe = subprocess.run([sys.executable, "-c", CLIENT_PROBE, str(config)],
                               capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "refused", probe.stdout + probe.stderr
    refusal = router.log()[before:]
    assert "invalid peer certificate" in refusal, refusal[-4000:]


def test_both_sites_link_again_after_the_router_restarts_and_lose_nothing_after(sites):
    a, b = sites["a"], sites["b"]
    ns_r = sites["namespaces"][1]
    key = "tavix/after-restart"
    routers = sites["routers"]
    for runtime in (a, b):
        wait_until(runtime, lambda s: router_link(s) is True, "the link to the router")
    routers[-1].process.send_signal(signal.SIGKILL)
    routers[-1].kill()
    for runtime in (a, b):
        wait_until(runtime, lambda s: router_link(s) is False, "the link going down", 20)
    # A moment with nobody there, as a real restart has.
    time.sleep(2)
    routers.append(Router(ns_r, sites["tmp"] / "router.json5", sites["tmp"] / "router-2.log"))
    restarted = routers[-1].ready_at
    for runtime in (a, b):
        wait_until(runtime, lambda s: router_link(s) is True, "the link to the new router",
                   RELINK_SECONDS + 5)
    linked = time.monotonic() - restarted
    # A link is up before the subscriptions behind it have crossed the router: the data
    # plane is back once a probe on the key gets through each way (samples published in
    # between may be dropped, as by any Zenoh router that has not yet heard of a
    # subscriber, and so may the first ones of a publisher new on its key).
    for sender, receiver, name in ((a, b, "A"), (b, a, "B")):
        for n in range(int(RELINK_SECONDS / 0.2) + 25):
            probe = f"probe {n} from {name}"
            publish(sender, "data", key, probe, seconds=0)
            time.sleep(0.2)
            if probe in received_texts(receiver.state(), "zenoh", key):
                break
    relinked = time.monotonic() - restarted
    print(f"links up {linked:.1f} s and samples through {relinked:.1f} s after the restart")
    assert relinked <= RELINK_SECONDS, \
        f"samples crossed again only {relinked:.1f} s after the restart (links up at {linked:.1f} s)"

    # Every sample published from here on arrives, in both directions. One direction at
    # a time: the page keeps the last 25 of a stream, and a node's own samples come back
    # to it.
    count = 20
    for sender, receiver, name in ((a, b, "A"), (b, a, "B")):
        for i in range(count):
            publish(sender, "data", key, f"{name} {i}", seconds=0)
        wanted = {f"{name} {i}" for i in range(count)}
        try:
            wait_until(receiver, lambda s, wanted=wanted: wanted <= received_texts(s, "zenoh", key),
                       f"all of {name}'s samples after the restart", 30)
        except AssertionError:
            got = received_texts(receiver.state(), "zenoh", key)
            raise AssertionError(f"{name}'s samples lost: {sorted(wanted - got)}") from None
