"""Helpers for tests that read what native code logged: a handler that keeps records, and
a wait until the bridge (which delivers from a thread of its own) has caught up."""

import ctypes
import logging
import pathlib
import time

import pytest

import tavix_bindings

LOG_LIB = str(pathlib.Path(tavix_bindings.__file__).with_name("libtavix_log.so"))
ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5
SENTINEL = ("networking.sentinel", logging.ERROR)


def emitter():
    """Feeds a record into the native log facade, as native code would."""
    lib = ctypes.CDLL(LOG_LIB)
    lib.tavix_log_emit.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]

    def _emit(level, target, message):
        lib.tavix_log_emit(level, target.encode(), message.encode())

    return _emit


class Collector(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage()))


def settle(emit, records, timeout=10.0):
    """Waits until everything emitted so far has been delivered; drops the sentinel.
    Records are queued and delivered in order, so once a sentinel emitted now arrives,
    everything before it has arrived too."""
    token = f"sentinel {time.monotonic_ns()}"
    emit(ERROR, "networking::sentinel", token)
    deadline = time.monotonic() + timeout
    while (*SENTINEL, token) not in records:
        assert time.monotonic() < deadline, "the bridge delivered nothing"
        time.sleep(0.005)
    records[:] = [r for r in records if r[0] != SENTINEL[0]]
    return records


@pytest.fixture
def collected():
    handler = Collector()
    root = logging.getLogger()
    root.addHandler(handler)
    old = root.level
    root.setLevel(1)  # let everything through on the Python side
    yield handler.records
    root.setLevel(old)
    root.removeHandler(handler)
