"""NetworkingHandle end to end: each node is its own process inside a network namespace
the test makes (nodes speak mDNS on every interface), two namespaces joined by a veth.
The node programs are in cp_peer.py; they report what they saw as one JSON line."""

import inspect
import json
import os
import pathlib
import subprocess
import sys

import pytest

import tavix_bindings as t
from netns import namespace, namespace_pair

pytestmark = pytest.mark.timeout(300)

PEER = str(pathlib.Path(__file__).with_name("cp_peer.py"))
NO_PEERS_TEXT = ("No peers are currently subscribed to receive messages on this topic. "
                 "Wait for peers to subscribe or check your network connectivity.")


def node_id(seed: int) -> str:
    return t.Keypair.from_bytes(bytes([seed]) * 32).to_node_id()


def start(ns: str, role: str, args: dict | None = None, namespace: str | None = "cp-tests",
          stdin=subprocess.DEVNULL) -> subprocess.Popen:
    env = dict(os.environ)
    env.pop("TAVIX_LIBP2P_NAMESPACE", None)
    if namespace is not None:
        env["TAVIX_LIBP2P_NAMESPACE"] = namespace
    return subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, PEER, role, json.dumps(args or {})],
                            env=env, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def result(proc: subprocess.Popen, timeout: float = 120) -> dict:
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{err}"
    return json.loads(out.strip().splitlines()[-1])


@pytest.fixture
def namespaces():
    with namespace_pair(f"tvcp{os.getpid() % 10000}") as pair:
        yield pair


# --- arguments: refused before any node exists ---------------------------------------------

@pytest.mark.parametrize("kwargs, exc, text", [
    ({"identity": "not a keypair"}, TypeError, "identity"),
    ({"identity": None}, TypeError, "identity"),
    ({"bootstrap_peers": "/ip4/10.0.0.1/tcp/1"}, TypeError, "bootstrap_peers"),
    ({"bootstrap_peers": [1, 2]}, TypeError, "bootstrap_peers"),
    ({"listen_port": "4001"}, TypeError, "listen_port"),
    ({"listen_port": 65536}, OverflowError, "out of range integral type conversion attempted"),
    ({"listen_port": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"listen_port": 2 ** 80}, OverflowError, "too large"),
])
def test_bad_constructor_arguments_raise_before_building(kwargs, exc, text):
    arguments = {"identity": t.Keypair.generate(), **kwargs}
    with pytest.raises(exc) as info:
        t.NetworkingHandle(**arguments)
    assert text in str(info.value)
    if exc is OverflowError:
        assert "listen_port" not in str(info.value)


def test_a_str_as_bootstrap_list_says_why():
    with pytest.raises(TypeError) as info:
        t.NetworkingHandle(t.Keypair.generate(), "/ip4/127.0.0.1/tcp/1")
    assert "str" in str(info.value)


def test_surface_signatures_and_texts():
    assert t.NetworkingHandle.__text_signature__ == "(identity, bootstrap_peers=None, listen_port=0)"
    assert str(inspect.signature(t.NetworkingHandle.gossipsub_publish)) == "(self, /, topic, data)"
    assert t.NetworkingHandle.listen_addresses.__doc__ == (
        "Return actual bound listener addresses, including OS-assigned TCP ports.")
    assert t.NetworkingHandle.gossipsub_subscribe.__doc__ == (
        "Subscribe to a `GossipSub` topic.\n\n"
        "Returns `True` if the subscription worked. Returns `False` if we were already subscribed.")
    assert t.NetworkingHandle.gossipsub_unsubscribe.__doc__ == (
        "Unsubscribes from a `GossipSub` topic.\n\n"
        "Returns `True` if we were subscribed to this topic. Returns `False` if we were not subscribed.")
    assert t.NetworkingHandle.gossipsub_publish.__doc__ == (
        "Publishes a message with multiple topics to the `GossipSub` network.\n\n"
        "If no peers are found that subscribe to this topic, throws `NoPeersSubscribedToTopicError` exception.")
    assert not hasattr(t.NetworkingHandle, "close")


# --- one node --------------------------------------------------------------------------------

def test_one_node_commands_errors_and_lifecycle(namespaces):
    a, _ = namespaces
    seen = result(start(a, "solo"))

    assert seen["none_and_empty_alike"] == "NetworkingHandle"
    assert seen["subscribe_done_without_loop"] is False
    assert seen["subscribe_with_loop"] is True

    # One TCP address per local IPv4 interface (loopback and the veth), one chosen port.
    ips = sorted(addr.split("/")[2] for addr in seen["addresses"])
    ports = {addr.split("/")[4] for addr in seen["addresses"]}
    assert ips == ["10.78.0.1", "127.0.0.1"]
    assert len(ports) == 1 and ports != {"0"}
    assert all(addr.startswith("/ip4/") and "/tcp/" in addr for addr in seen["addresses"])

    assert seen["subscribe"] == [True, False]
    assert seen["unsubscribe"] == [True, False]
    assert seen["no_peers"] == {"type": "NoPeersSubscribedToTopicError", "args": [], "str": NO_PEERS_TEXT,
                                "repr": f'NoPeersSubscribedToTopicError("{NO_PEERS_TEXT}")'}
    assert seen["too_large"]["type"] == "MessageTooLargeError"
    assert seen["second_recv"] == {"type": "RuntimeError", "args": ["called recv twice concurrently"],
                                   "str": "called recv twice concurrently",
                                   "repr": "RuntimeError('called recv twice concurrently')"}
    assert seen["first_recv_still_pending"] is True
    assert seen["after_cancel"] == seen["addresses"]
    assert seen["after_release"]["type"] == "ConnectionError"
    assert seen["after_release"]["str"] == "Receiver channel closed unexpectedly"


def test_process_exits_cleanly_with_a_node_running(namespaces):
    a, _ = namespaces
    proc = start(a, "exit_running")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert json.loads(out.splitlines()[0]) == {"ok": True}


# --- two nodes -------------------------------------------------------------------------------

def test_two_nodes_connect_exchange_a_message_and_see_the_release(namespaces):
    a, b = namespaces
    sub = start(b, "subscriber", {"seed": 21, "topic": "news"})
    pub = start(a, "publisher", {"seed": 20, "topic": "news", "data": "hello from a"}, stdin=subprocess.PIPE)
    # The subscriber says when the message is in; only then does the publisher leave.
    line = sub.stdout.readline()
    assert line.strip() == "got it", sub.stderr.read() if sub.poll() is not None else line
    pub.stdin.write("\n")
    pub.stdin.flush()
    published, subscribed = result(pub), result(sub)

    assert subscribed["message"] == {"origin": node_id(20), "topic": "news", "data": "hello from a"}
    assert subscribed["connection"]["peer_id"] == node_id(20)
    assert subscribed["connection"]["connected"] is True
    assert subscribed["connection"]["remote_ip"] == "10.78.0.1"
    assert 0 < subscribed["connection"]["remote_tcp_port"] <= 65535
    assert published["connection"]["peer_id"] == node_id(21)
    assert published["connection"]["remote_ip"] == "10.78.0.2"
    assert published["second_recv"] == "called recv twice concurrently"
    assert subscribed["disconnection"] == {"peer_id": node_id(20), "connected": False, "remote_ip": "",
                                           "remote_tcp_port": 0}


@pytest.mark.parametrize("other", ["another-cluster", None], ids=["another-namespace", "no-namespace"])
def test_a_node_of_another_cluster_never_connects(namespaces, other):
    a, b = namespaces
    member = start(a, "listener", {"seed": 30, "seconds": 8})
    stranger = start(b, "listener", {"seed": 31, "seconds": 8, "bootstrap": ["/ip4/10.78.0.1/tcp/4411"]},
                     namespace=other)
    seen = [result(member), result(stranger)]
    for node in seen:
        assert not [e for e in node["events"] if e.startswith("connection")], node


def test_a_node_that_bootstraps_to_itself_never_counts_itself_as_a_peer():
    # Its own listener in its bootstrap list: dialled at start and again 5 s later, and
    # each time both ends of that connection turn out to be this node.
    with namespace(f"tvself{os.getpid() % 10000}") as ns:
        seen = result(start(ns, "own_bootstrap", {"seed": 70, "port": 4430, "seconds": 6}))
    assert seen["events"] == []
    assert seen["publish"] == "NoPeersSubscribedToTopicError"


def test_a_bootstrapped_pair_keeps_one_connection_from_listen_port_to_listen_port(namespaces):
    # The dialler leaves from its own listen port, so the other side reports the address
    # it would dial, and neither side dials again a peer it already has: one connection,
    # never closed, however long they run (mDNS finds both as well).
    a, b = namespaces
    seconds = int(os.environ.get("TAVIX_STEADY_SECONDS", "60"))
    member = start(a, "listener", {"seed": 42, "seconds": seconds, "port": 4414})
    dialer = start(b, "listener", {"seed": 43, "seconds": seconds + 2, "port": 4415,
                                   "bootstrap": ["/ip4/10.78.0.1/tcp/4414"]})
    seen_by_member = result(member, timeout=seconds + 30)["events"]
    seen_by_dialer = result(dialer, timeout=seconds + 30)["events"]
    assert seen_by_member == [f"connection {node_id(43)} True 10.78.0.2 4415"]
    # The member stops first: that one disconnection is the dialer's last event.
    assert seen_by_dialer[0] == f"connection {node_id(42)} True 10.78.0.1 4414", seen_by_dialer
    assert [e.split()[:3] for e in seen_by_dialer[1:]] == [["connection", node_id(42), "False"]], seen_by_dialer


def test_bad_bootstrap_entries_are_skipped_and_the_good_one_dialled(namespaces):
    a, b = namespaces
    member = start(a, "listener", {"seed": 40, "seconds": 6, "port": 4412})
    dialer = start(b, "listener", {"seed": 41, "seconds": 6, "bootstrap": ["", "not a multiaddr",
                                                                         "/ip4/10.78.0.1/tcp/4412"]})
    seen_by_member, seen_by_dialer = result(member), result(dialer)
    # mDNS may make the first connection from either side, so only the endpoints'
    # addresses are fixed here.
    assert any(e.startswith(f"connection {node_id(40)} True 10.78.0.1 ") for e in seen_by_dialer["events"])
    assert any(e.startswith(f"connection {node_id(41)} True 10.78.0.2 ") for e in seen_by_member["events"])


@pytest.mark.parametrize("attempt", range(3))
def test_a_recv_cancelled_as_its_handle_goes_ends_cleanly_under_traffic(namespaces, attempt):
    # What every program does at shutdown: its pending recv() is cancelled and its
    # handle released in the same moment, while a peer keeps sending. Forty times in one
    # process, since a fault here shows itself only now and then.
    a, b = namespaces
    flooder = start(b, "flood", {"seed": 60, "port": 4420}, stdin=subprocess.PIPE)
    try:
        churner = start(a, "churn", {"rounds": 40, "bootstrap": ["/ip4/10.78.0.2/tcp/4420"]})
        ends = result(churner, timeout=240)["ends"]
    finally:
        flooded = result(flooder, timeout=30)  # its stdin closes: it stops
    assert flooded["published"] > 0
    assert set(ends) <= {"CancelledError", "ConnectionError"} and sum(ends.values()) == 40, ends


def test_recv_calls_given_up_never_reorder_or_repeat_events(namespaces):
    # Most recv() calls time out here while a peer floods numbered messages down one
    # stream: from the first one on, every message arrives, once and in the order it was
    # sent, even one the runtime had already taken for a call given up before it was
    # handed over.
    a, b = namespaces
    flooder = start(b, "flood", {"seed": 62, "port": 4421}, stdin=subprocess.PIPE)
    try:
        taker = result(start(a, "impatient", {"seed": 63, "seconds": 8,
                                              "bootstrap": ["/ip4/10.78.0.2/tcp/4421"]}), timeout=120)
    finally:
        result(flooder, timeout=30)
    numbers = taker["numbers"]
    assert len(numbers) > 1000 and taker["timed_out"] > 1000, (len(numbers), taker["timed_out"])
    gaps = [(x, y) for x, y in zip(numbers, numbers[1:], strict=False) if y != x + 1]
    assert not gaps, f"{len(gaps)} gaps, first ones {gaps[:10]}, of {len(numbers)} messages"


def test_round_trips_leak_no_references_or_memory(namespaces):
    a, b = namespaces
    count = int(os.environ.get("TAVIX_ROUND_TRIPS", "100000"))
    echo = start(b, "echo", {"seed": 51})
    # The message cache fills until the first heartbeat (5 s in) has shifted it through
    # all five of its 1 s windows, so memory climbs fast for the first 10 s whatever the
    # rate; the warm-up point is counted in seconds, after that, and the run lasts long
    # enough to leave most of it behind that point however fast the bridge gets.
    warm_seconds = 12
    driver = start(a, "rounds", {"seed": 50, "count": count, "seconds": 3 * warm_seconds, "window": 64,
                                 "size": 1024})
    done, echoed = result(driver, timeout=400), result(echo, timeout=30)
    assert done["received"] >= count and echoed["answered"] == done["received"]
    samples = done["rss_kib"]
    warmed = [i for i, s in enumerate(samples) if s[0] >= warm_seconds]
    assert warmed, f"no sample after {warm_seconds} s: {samples}"
    first = max(len(samples) // 10, warmed[0])
    warm, last = samples[first], samples[-1]
    # References: every event, payload, future and coroutine the round trips made is
    # gone again; one left behind per round trip would be ~90,000 blocks here.
    blocks = last[2] - warm[2]
    assert blocks < 5_000, f"{blocks} more interpreter blocks after the warm-up: {samples}"
    # Memory: the gossip layer keeps every message id for a minute and recent messages
    # for a few seconds, so resident memory legitimately grows with the round trips of
    # the run's last minute (measured: about 25 MiB for 60,000 of them), and the
    # allocator's arenas drift up under that churn; the heap in use stays level. So the
    # allowance is counted in round trips, not in seconds: a faster bridge fits more of
    # them into that minute. A leak of the 1 KiB payload per round trip would add at
    # least 90 MiB here, well above it.
    since_warm = samples[first:]
    last_minute = 1000 * sum(1 for s in since_warm if s[0] >= last[0] - 60)
    allowed = 16 * 1024 + last_minute // 2  # KiB: a fixed margin and 0.5 KiB per round trip
    growth = last[1] - warm[1]
    if os.environ.get("TAVIX_SANITIZED"):
        return  # a sanitizer's quarantine and shadow memory are in the RSS, not ours
    assert growth < allowed, (f"RSS grew by {growth} KiB after the warm-up, allowed {allowed} for "
                              f"{last_minute} round trips in the last minute: {samples}")
