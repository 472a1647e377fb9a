"""`tavix-node`'s run in this process, on stand-ins for both planes (no sockets but the
dashboard's on loopback): each way a run ends gives its exit status, and the log ends
with "stopped" whatever happened."""

import asyncio
import logging
import os
import signal
import socket
import types

import aiohttp
import pytest

from standin import StandInControlPlane, StandInDataPlane
from tavix_node import cli
from tavix_node.dashboard import Dashboard

pytestmark = pytest.mark.timeout(60)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Planes:
    """What the runtime gets for tavix_bindings' two handles: `refuse` names the one
    whose construction fails; a `stuck` control plane never answers a subscribe."""

    def __init__(self, refuse=None, *, stuck=False):
        self.refuse = refuse
        self.stuck = stuck
        self.subscribing = asyncio.Event()
        self.control_ended = None

    def NetworkingHandle(self, keypair, bootstrap, listen_port):
        if self.refuse == "control":
            raise RuntimeError("address already in use")
        handle = StandInControlPlane()
        if self.stuck:
            handle.gossipsub_subscribe = self.never_subscribe
        # Only the event that ends it is kept: the runtime must own the handle itself.
        self.control_ended = handle.released
        return handle

    async def never_subscribe(self, topic):
        self.subscribing.set()
        await asyncio.Event().wait()

    def ZenohHandle(self, **options):
        if self.refuse == "data":
            raise RuntimeError("no session")
        return StandInDataPlane()


async def until_serving(port, running):
    async with aiohttp.ClientSession() as http:
        while not running.done():
            try:
                async with http.get(f"http://127.0.0.1:{port}/node_id") as r:
                    if r.status == 200:
                        return
            except aiohttp.ClientError:
                pass
            await asyncio.sleep(0.05)
    raise AssertionError(f"the runtime ended before serving: {running.result()}")


def raise_signal(sig):
    return lambda planes: os.kill(os.getpid(), sig)


def twice(sig):
    def send(planes):
        os.kill(os.getpid(), sig)
        os.kill(os.getpid(), sig)
    return send


def control_plane_ends(planes):
    planes.control_ended.set()  # as when the native node goes away under the runtime


ORIGINAL_STOP = Dashboard.stop


async def stop_that_fails(self):
    await ORIGINAL_STOP(self)
    raise RuntimeError("the dashboard would not stop")


# name, extra arguments, refused plane, what is wrong from the start, what happens once
# it serves (None: it never does), exit status, a line the log must have, whether
# "stopping" comes before "stopped".
CASES = [
    ("SIGTERM", [], None, None, raise_signal(signal.SIGTERM), 0,
     "SIGTERM: stopping on request", True),
    ("SIGINT", ["--data-plane"], None, None, raise_signal(signal.SIGINT), 0,
     "SIGINT: stopping on request", True),
    ("SIGTERM while starting", [], None, "stuck start", raise_signal(signal.SIGTERM), 0,
     "SIGTERM: stopping on request", True),
    ("a second SIGINT while stopping", [], None, None, twice(signal.SIGINT), 0,
     "SIGINT again: already stopping", True),
    ("the control plane ends", ["--data-plane"], None, None, control_plane_ends, 3,
     "the control plane has stopped", True),
    ("an unusable key", [], None, "bad key", None, 1, "cannot load the node key", False),
    ("a refused control plane", [], "control", None, None, 1,
     "cannot start the control plane: address already in use", False),
    ("a refused data plane", ["--data-plane"], "data", None, None, 1,
     "cannot open the data plane: no session", False),
    ("a taken dashboard port", [], None, "taken port", None, 1,
     "cannot serve the dashboard", True),
    ("stopping that fails", [], None, "failing stop", raise_signal(signal.SIGTERM), 4,
     "could not stop the dashboard", True),
]


@pytest.mark.parametrize("name, extra, refuse, wrong, then, status, logged, stopping", CASES,
                         ids=[c[0] for c in CASES])
def test_each_way_a_run_ends_gives_its_status_and_ends_the_log(
        name, extra, refuse, wrong, then, status, logged, stopping, tmp_path, monkeypatch, caplog):
    planes = Planes(refuse, stuck=wrong == "stuck start")
    monkeypatch.setattr(cli, "tavix_bindings", types.SimpleNamespace(
        NetworkingHandle=planes.NetworkingHandle, ZenohHandle=planes.ZenohHandle))
    port = free_port()
    squatter = None
    if wrong == "bad key":
        (tmp_path / cli.identity.KEY_FILE_NAME).write_bytes(b"not a key")
    elif wrong == "taken port":
        squatter = socket.create_server(("127.0.0.1", port))
    elif wrong == "failing stop":
        monkeypatch.setattr(Dashboard, "stop", stop_that_fails)
    args = cli.parse_args(["--state-dir", str(tmp_path), "--dashboard-port", str(port), *extra])

    async def body():
        running = asyncio.ensure_future(cli.run(args))
        if then is not None:
            if planes.stuck:
                await planes.subscribing.wait()
            else:
                await until_serving(port, running)
            then(planes)
        return await asyncio.wait_for(running, 30)

    caplog.set_level(logging.INFO)
    try:
        assert asyncio.run(body()) == status
    finally:
        if squatter is not None:
            squatter.close()

    lines = [r.getMessage() for r in caplog.records if r.name.startswith("tavix.node")]
    assert lines[-1] == ("stopped" if status == 0 else
                         f"stopped with exit status {status} ({cli.EXIT_MEANING[status]})")
    assert any(logged in line for line in lines), lines
    assert ("stopping" in lines) == stopping
    if status == 0:  # a stop we asked for is no error, and the node went without force
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    # However it ended, the control plane ended with it.
    assert planes.control_ended is None or planes.control_ended.is_set()
