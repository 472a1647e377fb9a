"""Native log records reach Python's logging through the bridge the import installs.

Records are queued by the emitting thread and delivered by a thread of the bridge's own,
so the tests wait for a sentinel record: everything emitted before it has been delivered
(or dropped) once it arrives.
"""

import logging
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

import tavix_bridge_probe as probe
from log_util import DEBUG, ERROR, INFO, LOG_LIB, TRACE, WARN, collected, emitter, settle  # noqa: F401


BRIDGE_LOGGER = "tavix_bindings.log_bridge"
DROP_REPORT = re.compile(
    r"(\d+) native log records were dropped since the last report: "
    r"they came faster than Python's logging took them"
)
MAX_TEXT = 64 * 1024  # longer texts are cut
QUEUE_BYTES = 8 << 20


@pytest.fixture(scope="module")
def emit():
    return emitter()


def test_levels_and_logger_names(emit, collected):
    emit(ERROR, "networking::zenoh_session", "error text")
    emit(WARN, "networking::swarm::transport", "warn text")
    emit(INFO, "networking::swarm", "info 100% done")
    emit(DEBUG, "networking::discovery::managed", "debug text")
    emit(TRACE, "networking::swarm", "trace never arrives")
    assert settle(emit, collected) == [
        ("networking.zenoh_session", logging.ERROR, "error text"),
        ("networking.swarm.transport", logging.WARNING, "warn text"),
        ("networking.swarm", logging.INFO, "info 100% done"),
        ("networking.discovery.managed", logging.DEBUG, "debug text"),
    ]


@pytest.mark.parametrize(
    "target, level, passes",
    [
        ("networking::gossipsub::behaviour", INFO, False),
        ("networking::gossipsub::behaviour", WARN, False),
        ("networking::gossipsub::behaviour", DEBUG, False),
        ("networking::gossipsub::behaviour", ERROR, True),
        ("networking::gossipsub::behaviour::handler", INFO, False),
        ("networking::gossipsub::behaviour::handler", ERROR, True),
        ("networking::gossipsub::behaviours", INFO, True),  # another module, not a submodule
        ("networking::gossipsub", INFO, True),
    ],
)
def test_gossip_behaviour_passes_only_errors(emit, collected, target, level, passes):
    emit(level, target, "gossip")
    assert bool(settle(emit, collected)) == passes


def test_logger_levels_are_cached_at_first_use(emit, collected):
    logger = logging.getLogger("networking.cachecheck")
    logger.setLevel(logging.WARNING)
    emit(INFO, "networking::cachecheck", "below the level")
    emit(WARN, "networking::cachecheck", "at the level")
    settle(emit, collected)
    logger.setLevel(logging.DEBUG)  # not observed: the bridge keeps the first level
    emit(INFO, "networking::cachecheck", "still below the cached level")
    assert [m for _, _, m in settle(emit, collected)] == ["at the level"]


def test_records_from_native_threads_arrive(emit, collected):
    import threading

    threads = [
        threading.Thread(target=emit, args=(INFO, "networking::threads", f"from {i}"))
        for i in range(8)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(m for _, _, m in settle(emit, collected)) == sorted(
        f"from {i}" for i in range(8)
    )


def test_a_burst_the_queue_has_room_for_arrives_whole_and_in_order(emit, collected):
    # Logged while this thread keeps the interpreter lock: nothing is delivered until the
    # burst is over, so the queue holds all of it at once.
    probe.log_burst("networking::burst", 5000, "burst")
    assert settle(emit, collected) == [
        ("networking.burst", logging.WARNING, f"{i} burst") for i in range(5000)
    ]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("é" * 3000 + "!", "é" * 3000 + "!"),  # 6001 bytes
        ("a" * MAX_TEXT, "a" * MAX_TEXT),
        ("a" * MAX_TEXT + "tail", "a" * MAX_TEXT + " [... cut: 4 more bytes]"),
        ("a" * (MAX_TEXT - 1) + "é" * 10, "a" * (MAX_TEXT - 1) + " [... cut: 20 more bytes]"),
    ],
    ids=["6001 bytes", "at the cap", "over the cap", "cap inside a character"],
)
def test_long_texts_arrive_whole_up_to_the_cap_and_visibly_cut_beyond(emit, collected, text, expected):
    emit(WARN, "networking::long", text)
    assert settle(emit, collected) == [("networking.long", logging.WARNING, expected)]


def test_a_flood_beyond_the_queue_is_reported_as_a_count_not_line_by_line(emit, collected):
    text = "f" * 60000
    sent = 3 * QUEUE_BYTES // len(text)  # three times what the queue holds
    probe.log_burst("networking::flood", sent, text)

    delivered, reports = [], []
    deadline = time.monotonic() + 20
    while len(delivered) + sum(reports) < sent:
        assert time.monotonic() < deadline, (len(delivered), reports)
        for name, level, message in settle(emit, collected):
            if name == "networking.flood":
                delivered.append(message)
            else:
                assert (name, level) == (BRIDGE_LOGGER, logging.WARNING), (name, message)
                reports.append(int(DROP_REPORT.fullmatch(message).group(1)))
        collected.clear()
        time.sleep(0.05)  # a report held back by the once-a-second limit is still to come
    assert len(delivered) + sum(reports) == sent
    # The oldest records are kept, in order; the newest are dropped. At most a queue's
    # worth, twice if the delivering thread took one out before the burst was over.
    assert 0 < len(delivered) <= 2 * QUEUE_BYTES // len(text)
    assert delivered == [f"{i} {text}" for i in range(len(delivered))]
    # One report for the burst; two when the delivering thread took the first drops while
    # the burst went on (the rest then wait for the once-a-second limit).
    assert 1 <= len(reports) <= 2, reports


def test_import_fails_when_another_sink_is_installed():
    code = textwrap.dedent(
        f"""
        import ctypes
        assert ctypes.CDLL({LOG_LIB!r}).tavix_log_install_stderr_sink(3) == 0
        try:
            import tavix_bindings
        except RuntimeError as e:
            print(e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "attempted to set a logger after the logging system was already initialized"
    )


def test_records_still_queued_at_exit_are_delivered():
    code = textwrap.dedent(
        """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="%(name)s %(message)s")
        import tavix_bindings
        from log_util import WARN, emitter
        emit = emitter()
        for i in range(50):
            emit(WARN, "networking::exit", f"last words {i}")
        """
    )
    here = str(pathlib.Path(__file__).parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])}
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"networking.exit last words {i}" for i in range(50)]


def test_a_forked_child_delivers_its_own_records_and_exits():
    # The parent's delivering thread is inside the bridge, waiting for the interpreter
    # lock, when the process forks: the child has no such thread, must start its own and
    # must not wait for the parent's at exit.
    code = textwrap.dedent(
        f"""
        import ctypes, functools, logging, os, signal, sys, threading, time
        logging.basicConfig(stream=sys.stdout, level=logging.WARNING,
                            format="%(process)d %(message)s")
        import tavix_bindings
        from log_util import WARN, emitter
        emit = emitter()
        arrived = threading.Event()
        class Watch(logging.Handler):
            def emit(self, record):
                if record.getMessage() == "child":
                    arrived.set()
        # On the root logger after the printing handler: the record is printed before the
        # waiting main thread hears of it.
        logging.getLogger().addHandler(Watch())

        # Run by os.fork() itself, the last registered first, with no Python code in
        # between that could hand the lock over: a record is queued, then the lock stays
        # held while its delivery waits for it, then the process forks.
        emit_holding_lock = ctypes.PyDLL({LOG_LIB!r}).tavix_log_emit
        emit_holding_lock.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
        os.register_at_fork(before=functools.partial(ctypes.PyDLL(None).usleep, 300000))
        os.register_at_fork(before=functools.partial(
            emit_holding_lock, WARN, b"networking::fork", b"parent"))
        pid = os.fork()
        if pid == 0:
            emit(WARN, "networking::fork", "child")
            print(os.getpid(), "in time" if arrived.wait(10) else "late", flush=True)
            sys.exit(0)  # the exit hooks run: nothing may wait for the parent's threads
        deadline = time.monotonic() + 20
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(os.getpid(), "child hung", pid, flush=True)
        else:
            print(os.getpid(), "child exit", os.waitstatus_to_exitcode(done[1]), pid, flush=True)
        """
    )
    here = str(pathlib.Path(__file__).parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])}
    out = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True,
        timeout=60, env=env,
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    last = lines[-1].split()  # <parent pid> child exit <status> <child pid>
    assert last[1:4] == ["child", "exit", "0"], lines
    parent, child = last[0], last[4]
    by_child = [line.split(" ", 1)[1] for line in lines if line.split()[0] == child]
    by_parent = [line.split(" ", 1)[1] for line in lines[:-1] if line.split()[0] == parent]
    assert by_child == ["child", "in time"]  # its own record, none of the parent's
    assert by_parent == ["parent"]
