"""Running out of descriptors: the event loop's reports of it stay a few lines, and the
server answers again once descriptors are free."""

import asyncio
import errno
import logging
import socket
import subprocess
import sys
import textwrap
import time

from tavix_node.loop_errors import ShortageReports


class FakeLoop:
    def __init__(self):
        self.defaulted = []

    def default_exception_handler(self, context):
        self.defaulted.append(context)


def test_reports_are_one_line_then_one_summary_a_minute_and_others_pass_through(caplog):
    now = [0.0]
    reports = ShortageReports(clock=lambda: now[0])
    loop = FakeLoop()
    emfile = {"message": "socket.accept() out of system resource", "exception": OSError(errno.EMFILE, "Too many open files")}
    steps = [
        # (time, context, lines logged by us afterwards in total)
        (0.0, emfile, 1),      # the first: one line
        (1.0, emfile, 1),      # counted
        (30.0, emfile, 1),
        (59.0, emfile, 1),
        (60.0, emfile, 2),     # a minute on: the summary of the three
        (61.0, emfile, 2),
        (200.0, emfile, 4),    # quiet for over a minute: the summary of two, and news again
    ]
    caplog.set_level(logging.WARNING, logger="tavix.node")
    for at, context, lines in steps:
        now[0] = at
        reports(loop, context)
        ours = [r for r in caplog.records if r.name == "tavix.node"]
        assert len(ours) == lines, (at, [r.getMessage() for r in ours])
        assert all(r.exc_info is None for r in ours)
    messages = [r.getMessage() for r in caplog.records if r.name == "tavix.node"]
    assert "3 more reports" in messages[1] and "2 more reports" in messages[2], messages
    assert loop.defaulted == []
    # Anything else goes where it went before.
    other = {"message": "boom", "exception": ValueError("x")}
    reports(loop, other)
    reports(loop, {"message": "refused", "exception": OSError(errno.ECONNREFUSED, "refused")})
    assert [c["message"] for c in loop.defaulted] == ["boom", "refused"]


SERVER = textwrap.dedent("""
    import asyncio, resource, socket, sys
    from tavix_node import loop_errors

    async def handle(reader, writer):
        await reader.read(1)
        writer.write(b"ok")
        await writer.drain()
        writer.close()

    async def main():
        loop_errors.install(asyncio.get_running_loop())
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        # Few descriptors left: the flood below runs the process out of them.
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        await asyncio.sleep(float(sys.argv[1]))

    asyncio.run(main())
""")


def test_a_server_out_of_descriptors_logs_a_line_not_a_traceback_per_connection_and_recovers(tmp_path):
    errors = tmp_path / "stderr"
    with open(errors, "w") as err_file:
        child = subprocess.Popen([sys.executable, "-c", SERVER, "8"], stdout=subprocess.PIPE, stderr=err_file,
                                 text=True)
    try:
        port = int(child.stdout.readline())
        held = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
            except OSError:
                time.sleep(0.05)
            if len(held) > 200:
                time.sleep(0.05)
        assert len(held) > 48, "the flood never ran the server out of descriptors"
        for s in held:
            s.close()
        time.sleep(1.5)  # asyncio retries accepting a second after running out
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(b"x")
            s.settimeout(3)
            assert s.recv(2) == b"ok"
    finally:
        child.kill()
        child.communicate()
    err = errors.read_text()
    assert "Traceback" not in err, err[:3000]
    assert len(err.splitlines()) <= 4, err[:3000]
