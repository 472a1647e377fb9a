"""A control-plane node for the NetworkingHandle tests, run as its own process inside a
network namespace the test made (a node speaks mDNS on every interface).

    python cp_peer.py <role> [json-args]

Each role prints one JSON line with what it saw, last on stdout; the test asserts on it.
"""

import asyncio
import json
import os
import resource
import sys
import time

import tavix_bindings as t


def keypair(seed: int) -> t.Keypair:
    return t.Keypair.from_bytes(bytes([seed]) * 32)


def error_of(exc: BaseException) -> dict:
    return {"type": type(exc).__name__, "args": list(exc.args), "str": str(exc), "repr": repr(exc)}


async def pump(handle, events: asyncio.Queue):
    """The one recv() loop a node needs; its events go to `events`."""
    while True:
        await events.put(await handle.recv())


async def solo(_args):
    out = {}
    h = t.NetworkingHandle(keypair(1), [], 0)
    out["none_and_empty_alike"] = type(t.NetworkingHandle(keypair(2), None)).__name__

    # Nothing runs before a recv() is pending: a subscribe waits for the loop.
    early = asyncio.ensure_future(h.gossipsub_subscribe("early"))
    await asyncio.sleep(0.5)
    out["subscribe_done_without_loop"] = early.done()
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    out["subscribe_with_loop"] = await asyncio.wait_for(early, 10)

    out["addresses"] = await h.listen_addresses()
    out["subscribe"] = [await h.gossipsub_subscribe("topic"), await h.gossipsub_subscribe("topic")]
    out["unsubscribe"] = [await h.gossipsub_unsubscribe("topic"), await h.gossipsub_unsubscribe("topic")]
    for name, payload in (("no_peers", b"x"), ("too_large", b"x" * (8 * 1024 * 1024 + 1))):
        try:
            await h.gossipsub_publish("topic", payload)
            out[name] = None
        except Exception as exc:  # noqa: BLE001 - the test checks the exact type
            out[name] = error_of(exc)

    # A second consumer is refused at once; the first keeps its place.
    try:
        await asyncio.wait_for(h.recv(), 5)
        out["second_recv"] = None
    except Exception as exc:  # noqa: BLE001
        out["second_recv"] = error_of(exc)
    out["first_recv_still_pending"] = not loop_task.done()

    # A cancelled recv() leaves the handle usable.
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    try:
        await asyncio.wait_for(h.recv(), 0.3)
    except TimeoutError:
        pass
    loop_task = asyncio.create_task(pump(h, events))
    out["after_cancel"] = await asyncio.wait_for(h.listen_addresses(), 10)

    # Releasing the handle ends the node; the pending recv() learns why. (The pump task
    # holds the handle, through its frame even once cancelled, so it goes first; a bare
    # recv() future does not hold it.)
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    del loop_task
    pending = h.recv()
    await asyncio.sleep(0.2)
    del h
    try:
        await asyncio.wait_for(pending, 10)
        out["after_release"] = None
    except Exception as exc:  # noqa: BLE001
        out["after_release"] = error_of(exc)
    return out


async def publisher(args):
    """Waits for the subscriber's Connection, publishes until it is heard, then checks
    that a second recv() is refused while the loop runs, and leaves."""
    h = t.NetworkingHandle(keypair(args["seed"]), args.get("bootstrap"), args.get("port", 0))
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    out = {"id": keypair(args["seed"]).to_node_id(), "events": []}
    connected = await asyncio.wait_for(wait_for_connection(events, out), 30)
    out["connection"] = connection_of(connected)
    deadline = time.monotonic() + 30
    while True:
        try:
            await h.gossipsub_publish(args["topic"], args["data"].encode())
            break
        except t.NoPeersSubscribedToTopicError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.1)
    try:
        await h.recv()
    except RuntimeError as exc:
        out["second_recv"] = str(exc)
    # Stay until the subscriber says it got the message (it closes its stdin side by
    # exiting its wait), so the release below is what it sees as our disconnection.
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    del h
    return out


async def wait_for_connection(events: asyncio.Queue, out: dict):
    while True:
        ev = await events.get()
        out["events"].append(describe(ev))
        if isinstance(ev, t.PyFromSwarm.Connection) and ev.connected:
            return ev


def connection_of(ev) -> dict:
    return {"peer_id": ev.peer_id, "connected": ev.connected, "remote_ip": ev.remote_ip,
            "remote_tcp_port": ev.remote_tcp_port}


def describe(ev) -> str:
    match ev:
        case t.PyFromSwarm.Message(origin, topic, data):
            return f"message {origin} {topic} {len(data)}"
        case t.PyFromSwarm.Connection(peer_id, connected, ip, port):
            return f"connection {peer_id} {connected} {ip} {port}"
    return repr(ev)


async def subscriber(args):
    """Subscribes, reports the Connection and the message, then waits for the
    publisher's Disconnected."""
    h = t.NetworkingHandle(keypair(args["seed"]), args.get("bootstrap"), args.get("port", 0))
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    out = {"id": keypair(args["seed"]).to_node_id(), "events": []}
    assert await h.gossipsub_subscribe(args["topic"])
    connected = await asyncio.wait_for(wait_for_connection(events, out), 30)
    out["connection"] = connection_of(connected)
    while True:
        ev = await asyncio.wait_for(events.get(), 30)
        out["events"].append(describe(ev))
        match ev:
            case t.PyFromSwarm.Message(origin, topic, data):
                out["message"] = {"origin": origin, "topic": topic, "data": data.decode()}
                break
    print("got it", flush=True)
    while True:
        ev = await asyncio.wait_for(events.get(), 30)
        out["events"].append(describe(ev))
        if isinstance(ev, t.PyFromSwarm.Connection) and not ev.connected:
            out["disconnection"] = connection_of(ev)
            break
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    return out


async def listener(args):
    """Runs a node for `seconds` and reports every Connection it saw."""
    h = t.NetworkingHandle(keypair(args["seed"]), args.get("bootstrap"), args.get("port", 0))
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    await asyncio.sleep(args["seconds"])
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    seen = []
    while not events.empty():
        seen.append(describe(events.get_nowait()))
    return {"id": keypair(args["seed"]).to_node_id(), "events": seen}


def rss_kib() -> int:
    with open(f"/proc/{os.getpid()}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def echo(args):
    """Answers every message on "ping" with the same bytes on "pong" until "stop"."""
    h = t.NetworkingHandle(keypair(args["seed"]), args.get("bootstrap"), args.get("port", 0))
    await_subscribe = [h.gossipsub_subscribe("ping"), h.gossipsub_subscribe("stop")]
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    for c in await_subscribe:
        await c
    answered = 0
    while True:
        ev = await events.get()
        if isinstance(ev, t.PyFromSwarm.Message):
            if ev.topic == "stop":
                break
            await send_until_heard(h, "pong", ev.data)
            answered += 1
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    return {"answered": answered}


async def send_until_heard(h, topic: str, data: bytes, seconds: float = 30):
    deadline = time.monotonic() + seconds
    while True:
        try:
            await h.gossipsub_publish(topic, data)
            return
        except t.NoPeersSubscribedToTopicError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.05)


async def say_until_gone(h, events: asyncio.Queue, topic: str, seconds: float = 30):
    """Publishes on `topic` until the one peer listening for it has left: a single
    message may still be queued here when this process exits, and the peer would then
    wait for it forever. Each copy differs, so none is dropped as already seen."""
    deadline = time.monotonic() + seconds
    said = 0
    while time.monotonic() < deadline:
        try:
            await h.gossipsub_publish(topic, said.to_bytes(4, "big"))
            said += 1
        except t.NoPeersSubscribedToTopicError:
            return
        try:
            while True:
                ev = await asyncio.wait_for(events.get(), 0.5)
                if isinstance(ev, t.PyFromSwarm.Connection) and not ev.connected:
                    return
        except TimeoutError:
            pass
    raise TimeoutError(f"the peer listening on {topic!r} never left")


async def rounds(args):
    """Drives publish/recv round trips through the echo peer, `window` at a time and at
    most `rate` a second: at least `count` of them and for at least `seconds`. Samples
    this process's resident memory and the interpreter's allocated blocks every 1000."""
    h = t.NetworkingHandle(keypair(args["seed"]), args.get("bootstrap"), args.get("port", 0))
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    assert await h.gossipsub_subscribe("pong")
    count, seconds, window, size = args["count"], args["seconds"], args["window"], args["size"]
    rate = args.get("rate", float("inf"))
    samples = []
    sent = received = 0
    started = time.monotonic()

    def more() -> bool:
        return sent < count or time.monotonic() - started < seconds

    def payload() -> bytes:
        return sent.to_bytes(8, "big") * (size // 8)

    # The first one waits for the echo peer's subscription to arrive.
    await send_until_heard(h, "ping", payload())
    sent += 1
    while received < sent:
        while more() and sent - received < window:
            ahead = started + sent / rate - time.monotonic()
            if ahead > 0:  # paced: the caches' working size depends on the rate
                await asyncio.sleep(ahead)
            await h.gossipsub_publish("ping", payload())
            sent += 1
        ev = await asyncio.wait_for(events.get(), 30)
        if isinstance(ev, t.PyFromSwarm.Message) and ev.topic == "pong":
            received += 1
            if received % 1000 == 0:
                samples.append([time.monotonic() - started, rss_kib(), sys.getallocatedblocks()])
    elapsed = time.monotonic() - started
    await say_until_gone(h, events, "stop")
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    return {"received": received, "seconds": elapsed, "rss_kib": samples}


async def flood(args):
    """Publishes on "flood" as fast as it is accepted until its stdin closes."""
    h = t.NetworkingHandle(keypair(args["seed"]), args.get("bootstrap"), args.get("port", 0))
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    closed = asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    published = refused = 0
    while not closed.done():
        try:
            await h.gossipsub_publish("flood", published.to_bytes(8, "big") * 128)
            published += 1
        except (t.NoPeersSubscribedToTopicError, t.AllQueuesFullError):
            refused += 1
            await asyncio.sleep(0.01)
        while not events.empty():
            events.get_nowait()
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    return {"published": published, "refused": refused}


async def own_bootstrap(args):
    """Runs a node whose bootstrap list names its own listener for `seconds` (past a
    redial), then publishes on a topic only it subscribes to."""
    port = args["port"]
    h = t.NetworkingHandle(keypair(args["seed"]), [f"/ip4/127.0.0.1/tcp/{port}"], port)
    events: asyncio.Queue = asyncio.Queue()
    loop_task = asyncio.create_task(pump(h, events))
    assert await h.gossipsub_subscribe("alone")
    await asyncio.sleep(args["seconds"])
    try:
        await h.gossipsub_publish("alone", b"anyone?")
        published = None
    except Exception as exc:  # noqa: BLE001 - the test checks the exact type
        published = type(exc).__name__
    loop_task.cancel()
    await asyncio.gather(loop_task, return_exceptions=True)
    seen = []
    while not events.empty():
        seen.append(describe(events.get_nowait()))
    return {"events": seen, "publish": published}


async def recv_forever(holder: list, events: asyncio.Queue):
    """A recv() loop that holds no reference to the handle between calls: whoever
    empties `holder` releases the handle at once."""
    while True:
        await events.put(await holder[0].recv())


async def churn(args):
    """Joins the flood peer, and once its messages arrive ends the node the way a
    program shuts down: the pending recv() cancelled and the handle released at the
    same moment (in either order, or a loop turn apart). `rounds` times in this one
    process."""
    ends = {}
    for i in range(args["rounds"]):
        holder = [t.NetworkingHandle(keypair(100 + i), args["bootstrap"], 0)]
        events: asyncio.Queue = asyncio.Queue()
        task = asyncio.create_task(recv_forever(holder, events))
        assert await holder[0].gossipsub_subscribe("flood")
        while True:
            ev = await asyncio.wait_for(events.get(), 30)
            if isinstance(ev, t.PyFromSwarm.Message):
                break
        match i % 3:
            case 0:
                task.cancel()
                holder.clear()
            case 1:
                holder.clear()
                task.cancel()
            case 2:
                task.cancel()
                await asyncio.sleep(0)
                holder.clear()
        (end,) = await asyncio.gather(task, return_exceptions=True)
        ends[type(end).__name__] = ends.get(type(end).__name__, 0) + 1
    return {"ends": ends}


async def impatient(args):
    """Joins the flood peer and takes its numbered messages with recv() calls that mostly
    give up after a moment (0, 0.1 or 0.2 ms: before, while or after the stream is
    polled, and while events read ahead wait in the handle), for `seconds`. Each call
    is given up by cancelling its future; one that completed first is read all the same
    (asyncio.wait_for would drop such a result by asyncio's own rules)."""
    h = t.NetworkingHandle(keypair(args["seed"]), args["bootstrap"], 0)
    subscribed = asyncio.ensure_future(h.gossipsub_subscribe("flood"))  # runs once recv() polls
    numbers, timed_out, n = [], 0, 0
    until = time.monotonic() + args["seconds"]
    while time.monotonic() < until:
        n += 1
        future = h.recv()
        await asyncio.wait({future}, timeout=(n % 3) / 10_000)
        if future.cancel():
            timed_out += 1
            continue
        ev = future.result()
        if isinstance(ev, t.PyFromSwarm.Message):
            numbers.append(int.from_bytes(ev.data[:8], "big"))
    assert subscribed.result()
    return {"numbers": numbers, "timed_out": timed_out}


KEPT: list[object] = []


async def exit_running(_args):
    """Leaves the process with the node running, a recv() pending and the handle still
    referenced from a module global when the interpreter finalises."""
    h = t.NetworkingHandle(keypair(9), None, 0)
    KEPT.append(h)
    KEPT.append(asyncio.ensure_future(h.recv()))
    await h.gossipsub_subscribe("x")
    print(json.dumps({"ok": True}), flush=True)
    sys.exit(0)


ROLES = {f.__name__: f for f in (solo, publisher, subscriber, listener, echo, rounds, flood, churn,
                                  impatient, own_bootstrap, exit_running)}

if __name__ == "__main__":
    role = ROLES[sys.argv[1]]
    arguments = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    result = asyncio.run(role(arguments))
    print(json.dumps(result), flush=True)
