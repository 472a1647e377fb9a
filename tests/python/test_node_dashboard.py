"""The node runtime's dashboard over real HTTP on loopback, in this process, with a
stand-in for the control plane (no sockets of its own, no mDNS): what the page, the
publish endpoint, the live stream and /metrics do with good and bad requests."""

import asyncio
import contextlib
import json
import socket
import weakref

import aiohttp
import pytest
from prometheus_client.parser import text_string_to_metric_families

from standin import REFUSALS, StandInControlPlane
from tavix_bindings import PyFromSwarm
from tavix_node import dashboard as dash
from tavix_node.node import Node
from tavix_node.state import NodeState

pytestmark = pytest.mark.timeout(60)

PEER = "12D3KooWPeerPeerPeerPeerPeerPeerPeerPeerPeerPeerPeer"

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.asynccontextmanager
async def running():
    control = StandInControlPlane()
    state = NodeState("12D3KooWSelf")
    node = Node(control, state, topics=["tavix-test"])
    released = control.released
    control = weakref.proxy(control)  # the node's is the only reference, as in the runtime
    port = free_port()
    server = dash.Dashboard(node, state, port)
    await node.start()
    await server.start()
    try:
        async with aiohttp.ClientSession(f"http://127.0.0.1:{port}",
                                         headers={"Authorization": f"Bearer {server.access.token}"}) as http:
            yield http, control, state, port, server
    finally:
        await server.stop()
        await node.close()
    assert released.is_set(), "the control plane outlived close(): something still holds it"


async def settle(state, version):
    for _ in range(100):
        if state.version >= version:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"state stayed at version {state.version}")


def test_the_page_and_the_node_id_are_served():
    async def body():
        async with running() as (http, control, state, port, server):
            async with http.get("/node_id") as r:
                assert r.status == 200 and await r.text() == "12D3KooWSelf"
            async with http.get("/") as r:
                page = await r.text()
                assert r.status == 200 and r.content_type == "text/html"
                assert 'src="/static/app.js"' in page
                assert "frame-ancestors 'none'" in r.headers["Content-Security-Policy"]
            for name, kind in (("app.js", "text/javascript"), ("style.css", "text/css")):
                async with http.get(f"/static/{name}") as r:
                    assert r.status == 200 and r.content_type == kind
            async with http.get("/api/state") as r:
                snap = await r.json()
                assert snap["node_id"] == "12D3KooWSelf"
                assert snap["listen_addresses"] == ["/ip4/10.9.0.1/tcp/4001"]
                assert snap["subscriptions"] == ["tavix-test"]
    asyncio.run(body())


async def chunks(total):
    sent = 0
    while sent < total:
        yield b"x" * 8192
        sent += 8192


BIG = dash.MAX_BODY_BYTES + 1
JSON = {"Content-Type": "application/json"}
GOOD = json.dumps({"topic": "tavix-test", "message": "hi"})

BAD_INPUT = [
    # (case, method, path, headers, body, status)
    ("GET on the publish endpoint", "GET", "/api/publish", {}, None, 405),
    ("DELETE on the publish endpoint", "DELETE", "/api/publish", {}, None, 405),
    ("POST on node_id", "POST", "/node_id", JSON, GOOD, 405),
    ("PUT on the page", "PUT", "/", JSON, GOOD, 405),
    ("form encoding", "POST", "/api/publish", {"Content-Type": "application/x-www-form-urlencoded"},
     "topic=tavix-test&message=hi", 415),
    ("plain text", "POST", "/api/publish", {"Content-Type": "text/plain"}, GOOD, 415),
    ("broken JSON", "POST", "/api/publish", JSON, '{"topic": "tavix-test", "message": ', 400),
    ("not UTF-8", "POST", "/api/publish", JSON, b'{"topic": "\xff", "message": "x"}', 400),
    ("JSON list", "POST", "/api/publish", JSON, '["tavix-test", "hi"]', 400),
    ("no topic", "POST", "/api/publish", JSON, '{"message": "hi"}', 400),
    ("blank topic", "POST", "/api/publish", JSON, '{"topic": "  ", "message": "hi"}', 400),
    ("topic too long", "POST", "/api/publish", JSON,
     json.dumps({"topic": "t" * (dash.MAX_TOPIC_CHARS + 1), "message": "hi"}), 400),
    ("message not text", "POST", "/api/publish", JSON, '{"topic": "tavix-test", "message": [1]}', 400),
    ("unknown field", "POST", "/api/publish", JSON,
     '{"topic": "tavix-test", "message": "hi", "sign_as": "someone"}', 400),
    ("a lone surrogate in the message", "POST", "/api/publish", JSON,
     '{"topic": "tavix-test", "message": "\\ud800"}', 400),
    ("a lone surrogate in the topic", "POST", "/api/publish", JSON,
     '{"topic": "tavix-\\udfff", "message": "hi"}', 400),
    ("unknown plane", "POST", "/api/publish", JSON,
     '{"topic": "tavix-test", "message": "hi", "plane": "carrier-pigeon"}', 400),
    ("data plane off", "POST", "/api/publish", JSON,
     '{"topic": "tavix-test", "message": "hi", "plane": "data"}', 409),
    ("oversized body", "POST", "/api/publish", JSON,
     json.dumps({"topic": "tavix-test", "message": "x" * BIG}), 413),
    ("oversized chunked body", "POST", "/api/publish", JSON, "chunked", 413),
    ("another origin", "POST", "/api/publish", {**JSON, "Origin": "http://evil.example"}, GOOD, 403),
    ("a sandboxed origin", "POST", "/api/publish", {**JSON, "Origin": "null"}, GOOD, 403),
    ("our port on another host", "POST", "/api/publish",
     {**JSON, "Origin": "http://127.0.0.2:{port}"}, GOOD, 403),
    ("a cross-site fetch", "POST", "/api/publish", {**JSON, "Sec-Fetch-Site": "cross-site"}, GOOD, 403),
    ("a rebound host name", "POST", "/api/publish", {**JSON, "Host": "evil.example:{port}"}, GOOD, 403),
    ("a rebound host name reading state", "GET", "/api/state", {"Host": "evil.example"}, None, 403),
    ("live stream for another origin", "GET", "/api/events", {"Origin": "http://evil.example"}, None, 403),
    ("state for another origin", "GET", "/api/state", {"Origin": "http://evil.example"}, None, 403),
    ("unknown path", "GET", "/admin", {}, None, 404),
    ("a path out of the page folder", "GET", "/static/..%2Fcli.py", {}, None, 404),
    ("a file that is not part of the page", "GET", "/static/__init__.py", {}, None, 404),
]


def test_bad_input_gets_a_clear_4xx_and_changes_nothing():
    async def body():
        async with running() as (http, control, state, port, server):
            before = state.version
            failures = []
            for case, method, path, headers, data, status in BAD_INPUT:
                headers = {k: v.format(port=port) for k, v in headers.items()}
                if data == "chunked":
                    data = chunks(BIG)
                async with http.request(method, path, headers=headers, data=data) as r:
                    reason = await r.text()
                    if r.status != status:
                        failures.append(f"{case}: {r.status} {reason}")
                    elif r.content_type != "application/json" or not json.loads(reason).get("error"):
                        failures.append(f"{case}: no JSON reason: {reason!r}")
                    if status == 405 and "Allow" not in r.headers:
                        failures.append(f"{case}: 405 without Allow")
            assert not failures, "\n".join(failures)
            assert control.published == []
            assert state.version == before
            # The endpoint still works after all that.
            async with http.post("/api/publish", data=GOOD, headers=JSON) as r:
                assert r.status == 200, await r.text()
            assert control.published == [("tavix-test", b"hi")]
    asyncio.run(body())


def test_a_publish_from_our_own_page_goes_out_and_refusals_say_why():
    async def body():
        async with running() as (http, control, state, port, server):
            own = {**JSON, "Origin": f"http://127.0.0.1:{port}", "Sec-Fetch-Site": "same-origin"}
            payload = json.dumps({"topic": "telemetry", "message": "héllo"})
            async with http.post("/api/publish", data=payload, headers=own) as r:
                assert r.status == 200
                assert await r.json() == {"published": True, "overlay": "telemetry"}
            assert control.published == [("telemetry", "héllo".encode())]
            assert state.sent["telemetry"].bytes == len("héllo".encode())

            for topic, status, kind in (("nobody", 409, "no_peers"), ("huge", 413, "too_large"),
                                        ("stuck", 503, "queues_full")):
                async with http.post("/api/publish", headers=JSON,
                                     data=json.dumps({"topic": topic, "message": "m"})) as r:
                    assert r.status == status
                    assert r.headers["X-Tavix-Refusal"] == kind
                    assert (await r.json())["error"] == str(REFUSALS[topic]())
                assert state.publish_errors[("gossipsub", kind)] == 1
    asyncio.run(body())


def metric_values(text):
    values = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            values[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return values


def test_metrics_parse_and_move_with_the_traffic():
    async def body():
        async with running() as (http, control, state, port, server):
            async def scrape():
                async with http.get("/metrics") as r:
                    assert r.status == 200
                    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
                    return metric_values(await r.text())

            before = await scrape()
            assert before[("tavix_connected_peers", ())] == 0
            assert before[("tavix_node_info", (("node_id", "12D3KooWSelf"),))] == 1
            assert before[("tavix_messages_received_total", (("overlay", "gossipsub"),))] == 0
            assert before[("tavix_data_plane_enabled", ())] == 0
            assert not any(name == "tavix_data_plane_links" for name, _ in before)

            control.events.put_nowait(PyFromSwarm.Connection(PEER, True, "10.9.0.2", 4001))
            control.events.put_nowait(PyFromSwarm.Message(PEER, "tavix-test", b"12345"))
            control.events.put_nowait(PyFromSwarm.Message(PEER, "election_messages", b"123"))
            await settle(state, before_version := state.version + 3)
            async with http.post("/api/publish", headers=JSON, data=GOOD):
                pass
            async with http.post("/api/publish", headers=JSON,
                                 data=json.dumps({"topic": "nobody", "message": "m"})):
                pass
            after = await scrape()
            assert state.version > before_version
            assert after[("tavix_connected_peers", ())] == 1
            assert after[("tavix_connection_events_total", (("event", "connected"),))] == 1
            assert after[("tavix_messages_received_total", (("overlay", "gossipsub"),))] == 1
            assert after[("tavix_message_bytes_received_total", (("overlay", "gossipsub"),))] == 5
            assert after[("tavix_messages_received_total", (("overlay", "election"),))] == 1
            assert after[("tavix_messages_sent_total", (("overlay", "gossipsub"),))] == 1
            assert after[("tavix_message_bytes_sent_total", (("overlay", "gossipsub"),))] == 2
            assert after[("tavix_publish_errors_total",
                          (("kind", "no_peers"), ("overlay", "gossipsub")))] == 1
            assert after[("process_resident_memory_bytes", ())] > 0
    asyncio.run(body())


async def next_state(lines):
    """The next `state` event of a server-sent event stream, decoded."""
    event = None
    async for raw in lines:
        line = raw.decode().rstrip("\n")
        if line.startswith("event: "):
            event = line[len("event: "):]
        elif line.startswith("data: ") and event == "state":
            return json.loads(line[len("data: "):])


def test_the_live_stream_follows_the_node_and_ends_when_the_dashboard_stops():
    async def body():
        async with running() as (http, control, state, port, server):
            async with http.get("/api/events") as r:
                assert r.status == 200 and r.content_type == "text/event-stream"
                first = await next_state(r.content)
                assert first["node_id"] == "12D3KooWSelf" and first["peers"] == []
                control.events.put_nowait(PyFromSwarm.Connection(PEER, True, "10.9.0.2", 4001))
                control.events.put_nowait(PyFromSwarm.Message(PEER, "tavix-test", b"over here"))
                while True:  # bursts may arrive as one update or several
                    snap = await asyncio.wait_for(next_state(r.content), 5)
                    if snap["streams"]:
                        break
                assert [p["peer_id"] for p in snap["peers"]] == [PEER]
                assert snap["streams"][0]["messages"][0]["text"] == "over here"

                # A dashboard that stops ends its streams instead of waiting for them.
                stream = asyncio.ensure_future(r.content.read())
                await asyncio.sleep(0.1)
                await server.stop()
                await asyncio.wait_for(stream, 5)
    asyncio.run(body())


def test_the_nodes_data_answers_only_to_the_runs_token():
    # Any local account can reach 127.0.0.1: the page loads for anyone, but what it
    # shows and does needs the token (a header for scripts, a cookie for browsers).
    async def body():
        async with running() as (http, control, state, port, server):
            token = server.access.token
            cookie = server.access.cookie
            cases = [
                # (case, method, path, headers, status)
                ("no token", "GET", "/api/state", {}, 401),
                ("no token, live view", "GET", "/api/events", {}, 401),
                ("no token, publish", "POST", "/api/publish", JSON, 401),
                ("no token, metrics", "GET", "/metrics", {}, 401),
                ("no token, sign-in code", "POST", "/api/login", {}, 401),
                ("a wrong token", "GET", "/api/state", {"Authorization": "Bearer " + token[:-1]}, 401),
                ("the token as another scheme", "GET", "/api/state", {"Authorization": "Basic " + token}, 401),
                ("a wrong cookie", "GET", "/api/state", {"Cookie": f"{cookie}=nope"}, 401),
                ("the right cookie", "GET", "/api/state", {"Cookie": f"{cookie}={token}"}, 200),
                ("the right token", "GET", "/metrics", {"Authorization": "Bearer " + token}, 200),
                ("no token, the page", "GET", "/", {}, 200),
                ("no token, its script", "GET", "/static/app.js", {}, 200),
                ("no token, the readiness probe", "GET", "/node_id", {}, 200),
            ]
            async with aiohttp.ClientSession(f"http://127.0.0.1:{port}") as anyone:
                for case, method, path, headers, status in cases:
                    data = GOOD if method == "POST" and path == "/api/publish" else None
                    async with anyone.request(method, path, headers=headers, data=data) as r:
                        assert r.status == status, case
                        if status == 401:
                            assert "access token" in (await r.json())["error"], case
            assert control.published == []
    asyncio.run(body())


def test_sign_in_links_set_the_cookie_and_a_code_works_once():
    async def body():
        async with running() as (http, control, state, port, server):
            async with http.post("/api/login") as r:
                assert r.status == 200
                link = (await r.json())["url"]
            assert link.startswith(f"http://127.0.0.1:{port}/?code=")
            code_path = link[len(f"http://127.0.0.1:{port}"):]
            links = [
                # (case, path, signed in)
                ("the printed link", f"/?token={server.access.token}", True),
                ("a one-time code", code_path, True),
                ("the same code again", code_path, False),
                ("a made-up code", "/?code=guess", False),
                ("a wrong token", "/?token=guess", False),
            ]
            for case, path, signed_in in links:
                jar = aiohttp.CookieJar(unsafe=True)  # a fresh browser each time
                async with aiohttp.ClientSession(f"http://127.0.0.1:{port}", cookie_jar=jar) as browser:
                    async with browser.get(path, allow_redirects=False) as r:
                        assert r.status == 303 and r.headers["Location"] == "/", case
                        set_cookie = r.headers.get("Set-Cookie", "")
                    assert ("HttpOnly" in set_cookie and "SameSite=Strict" in set_cookie) == signed_in, case
                    async with browser.get("/api/state") as r:
                        assert r.status == (200 if signed_in else 401), case
    asyncio.run(body())


def test_sign_in_codes_expire_and_only_a_few_wait_at_once():
    now = [0.0]
    access = dash.Access(52415, clock=lambda: now[0])
    late = access.new_code()
    now[0] += dash.LOGIN_CODE_SECONDS
    assert not access.redeem(late)
    codes = [access.new_code() for _ in range(dash.MAX_LOGIN_CODES + 1)]
    assert not access.redeem(codes[0])  # the oldest made way for the newest
    assert all(access.redeem(c) for c in codes[1:])


def test_a_live_view_that_never_reads_is_dropped(monkeypatch):
    # A local client that opens the live view and never reads must not keep its slot
    # (and our send buffer) for good.
    monkeypatch.setattr(dash, "LIVE_WRITE_SECONDS", 0.5)
    monkeypatch.setattr(dash, "LIVE_MIN_INTERVAL_SECONDS", 0.0)

    async def body():
        async with running() as (http, control, state, port, server):
            notifier = server.app[dash.NOTIFIER_KEY]
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, limit=1024)
            writer.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            writer.write(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                         f"Authorization: Bearer {server.access.token}\r\n\r\n".encode())
            reader._transport.pause_reading()  # and never read again
            for _ in range(500):
                if notifier.clients == 1:
                    break
                await asyncio.sleep(0.01)
            assert notifier.clients == 1, "the live view never opened"
            for i in range(3000):
                control.events.put_nowait(PyFromSwarm.Message(PEER, f"topic-{i % 50}", b"y" * 4000))
                await asyncio.sleep(0.002)
                if notifier.clients == 0:
                    break
            assert notifier.clients == 0, "the stuck live view still holds its slot"
            writer.close()
    asyncio.run(body())


def test_live_view_requests_without_the_token_take_no_slot():
    # Raw local sockets that ask for the live view and never read used to hold every
    # slot; without the token they get their 401 and a real page still gets in.
    async def body():
        async with running() as (http, control, state, port, server):
            hogs = []
            for _ in range(dash.MAX_LIVE_CLIENTS + 8):
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                hogs.append((reader, writer))
            status_lines = [await r.readline() for r, _ in hogs]
            assert all(line.startswith(b"HTTP/1.1 401") for line in status_lines), status_lines[:3]
            assert server.app[dash.NOTIFIER_KEY].clients == 0
            async with http.get("/api/events") as r:
                assert r.status == 200
                assert (await next_state(r.content))["node_id"] == "12D3KooWSelf"
            for _, w in hogs:
                w.close()
    asyncio.run(body())


def test_half_sent_requests_hold_at_most_the_connection_cap_and_keep_nobody_out():
    # A local client that opens connection after connection and never finishes a
    # request must neither make the node hold a descriptor for each nor keep a real
    # client out: at the cap a new connection replaces the oldest that never got a
    # request through, and connections in use (a live view) are left alone.
    async def body():
        async with running() as (http, control, state, port, server):
            async with http.get("/api/events") as live:
                assert live.status == 200
                await next_state(live.content)
                held = []
                for _ in range(dash.MAX_CONNECTIONS + 40):
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                    writer.write(f"GET /node_id HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())  # never ends
                    held.append((reader, writer))
                await asyncio.sleep(0.3)
                assert server.open_connections == dash.MAX_CONNECTIONS
                # The oldest half-sent ones made way, the newest are still open.
                assert await asyncio.wait_for(held[0][0].read(1), 5) == b""
                assert not held[-1][0].at_eof()
                # A real request still gets through, and the live view still runs.
                async with aiohttp.ClientSession(f"http://127.0.0.1:{port}") as fresh:
                    async with fresh.get("/node_id") as r:
                        assert r.status == 200
                control.events.put_nowait(PyFromSwarm.Connection(PEER, True, "10.9.0.2", 4001))
                snap = await asyncio.wait_for(next_state(live.content), 5)
                assert snap["node_id"] == "12D3KooWSelf"
                for _, writer in held:
                    writer.close()
    asyncio.run(body())
