"""The node runtime's state, fed with the control plane's own event objects."""

import pytest

from tavix_bindings import (AllQueuesFullError, MessageTooLargeError,
                            NoPeersSubscribedToTopicError, PyFromSwarm)
from tavix_node import state as st

A = "12D3KooWA1xSXXgCzg5WeK5TrqTVyqVeG6t8xA1bG4p7UWrcL8zM"
B = "12D3KooWB2ySYYhDah6XfL6UsrUWzrWfH7u9yB2cH5q8VXsdM9aN"


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        self.now += 1
        return self.now


@pytest.fixture
def state():
    return st.NodeState("12D3KooWSelf", clock=Clock())


def connected(peer, ip="10.0.0.2", port=4001):
    return PyFromSwarm.Connection(peer, True, ip, port)


def disconnected(peer):
    return PyFromSwarm.Connection(peer, False, "", 0)


def test_a_peer_stays_connected_until_its_last_connection_closes(state):
    state.apply(connected(A, "10.0.0.2", 4001))
    state.apply(connected(A, "10.0.0.2", 53122))  # the inbound one from the same node
    state.apply(connected(B, "10.0.0.3", 4001))
    assert state.connected_peer_count() == 2
    state.apply(disconnected(A))
    assert state.connected_peer_count() == 2  # one of A's two connections is still open
    state.apply(disconnected(A))
    assert state.connected_peer_count() == 1

    snap = state.snapshot()
    peer_a = next(p for p in snap["peers"] if p["peer_id"] == A)
    assert peer_a["connected"] is False and peer_a["open_connections"] == 0
    assert peer_a["addresses"] == ["10.0.0.2:53122", "10.0.0.2:4001"]  # most recent first
    assert [(h["peer_id"], h["connected"], h["address"]) for h in snap["history"]] == [
        (A, True, "10.0.0.2:4001"), (A, True, "10.0.0.2:53122"), (B, True, "10.0.0.3:4001"),
        (A, False, None), (A, False, None)]
    assert snap["counters"]["connection_events"] == {"connected": 3, "disconnected": 2}


def test_a_disconnect_of_a_peer_never_seen_is_recorded_but_counts_nothing_below_zero(state):
    state.apply(disconnected(A))
    state.apply(connected(A))
    assert state.connected_peer_count() == 1
    assert state.snapshot()["counters"]["connection_events"] == {"connected": 1, "disconnected": 1}


@pytest.mark.parametrize("topic, overlay", [
    ("tavix-test", "gossipsub"),
    ("telemetry", "telemetry"),
    ("election_messages", "election"),
    ("Telemetry", "gossipsub"),  # routing is exact and case-sensitive
])
def test_messages_are_counted_on_the_overlay_their_topic_rides(state, topic, overlay):
    state.apply(PyFromSwarm.Message(A, topic, b"hello"))
    state.apply(PyFromSwarm.Message(B, topic, b"there!"))
    counters = state.snapshot()["counters"]
    assert counters["received"][overlay] == {"messages": 2, "bytes": 11}
    assert sum(t["messages"] for t in counters["received"].values()) == 2
    [stream] = state.snapshot()["streams"]
    assert (stream["overlay"], stream["topic"]) == (overlay, topic)
    assert [(m["origin"], m["text"]) for m in stream["messages"]] == [(A, "hello"), (B, "there!")]


def test_only_a_preview_of_a_large_payload_is_kept(state):
    payload = "é".encode() * 4_000_000  # 8 MB: the gossip limit's order
    state.apply(PyFromSwarm.Message(A, "tavix-test", payload))
    [message] = state.snapshot()["streams"][0]["messages"]
    assert message["size"] == len(payload) and message["truncated"] is True
    assert len(message["text"].encode()) <= st.PREVIEW_BYTES + 3  # a cut character shows as U+FFFD
    assert state.received["gossipsub"].bytes == len(payload)


def test_non_text_payloads_are_shown_with_replacement_characters(state):
    state.apply(PyFromSwarm.Message(A, "tavix-test", b"\xff\x00ok"))
    [message] = state.snapshot()["streams"][0]["messages"]
    assert message["text"] == "\ufffd\x00ok"


def test_streams_and_their_messages_are_bounded(state):
    for i in range(st.RECENT_MESSAGES_PER_STREAM + 5):
        state.apply(PyFromSwarm.Message(A, "busy", str(i).encode()))
    for i in range(st.MAX_STREAMS):
        state.record_data_sample(f"tavix/key/{i}", b"x")
    streams = state.snapshot()["streams"]
    assert len(streams) == st.MAX_STREAMS
    # The busy topic was the least recently active stream, so it made room first.
    assert ("gossipsub", "busy") not in {(s["overlay"], s["topic"]) for s in streams}

    fresh = st.NodeState("self")
    for i in range(st.RECENT_MESSAGES_PER_STREAM + 5):
        fresh.apply(PyFromSwarm.Message(A, "busy", str(i).encode()))
    kept = fresh.snapshot()["streams"][0]["messages"]
    assert len(kept) == st.RECENT_MESSAGES_PER_STREAM
    assert kept[-1]["text"] == str(st.RECENT_MESSAGES_PER_STREAM + 4)


def test_remembered_peers_are_bounded_but_connected_ones_never_dropped(state):
    state.apply(connected("peer-steady"))
    for i in range(st.REMEMBERED_PEERS + 20):
        state.apply(connected(f"peer-{i}"))
        state.apply(disconnected(f"peer-{i}"))
    peers = {p["peer_id"]: p for p in state.snapshot()["peers"]}
    assert len(peers) == st.REMEMBERED_PEERS + 1
    assert peers["peer-steady"]["connected"]
    assert "peer-0" not in peers and f"peer-{st.REMEMBERED_PEERS + 19}" in peers
    assert len(state.history) == st.CONNECTION_HISTORY


def test_own_publishes_and_refusals_are_counted_per_overlay_and_kind(state):
    state.record_published("telemetry", "telemetry", b"12345")
    for error in (NoPeersSubscribedToTopicError(), NoPeersSubscribedToTopicError(),
                  MessageTooLargeError(), AllQueuesFullError(), RuntimeError("Duplicate")):
        state.record_publish_error("gossipsub", error)
    counters = state.snapshot()["counters"]
    assert counters["sent"]["telemetry"] == {"messages": 1, "bytes": 5}
    assert counters["publish_errors"] == [
        {"overlay": "gossipsub", "kind": "no_peers", "count": 2},
        {"overlay": "gossipsub", "kind": "other", "count": 1},
        {"overlay": "gossipsub", "kind": "queues_full", "count": 1},
        {"overlay": "gossipsub", "kind": "too_large", "count": 1},
    ]
    [stream] = state.snapshot()["streams"]
    assert stream["messages"][0]["outgoing"] is True


def test_every_change_is_announced_and_a_repeat_of_the_same_value_is_not(state):
    seen = []
    state.changed = lambda: seen.append(state.version)
    state.set_listen_addresses(["/ip4/10.0.0.1/tcp/4001"])
    state.set_listen_addresses(["/ip4/10.0.0.1/tcp/4001"])
    state.set_subscribed("tavix-test")
    state.set_subscribed("tavix-test")
    state.set_data_plane(peers=0, scouting_address="224.0.0.224:21000", locators=[], topics=["k"])
    state.set_data_plane(peers=0, scouting_address="224.0.0.224:21000", locators=[], topics=["k"])
    state.apply(connected(A))
    assert seen == [1, 2, 3, 4]


def test_anything_but_a_control_plane_event_is_refused(state):
    with pytest.raises(TypeError):
        state.apply(("not", "an", "event"))
    assert state.version == 0
