"""Native log records reach Python's logging through the bridge the import installs."""

import ctypes
import logging
import pathlib
import subprocess
import sys
import textwrap

import pytest

import tavix_bindings

LOG_LIB = str(pathlib.Path(tavix_bindings.__file__).with_name("libtavix_log.so"))
ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


@pytest.fixture(scope="module")
def emit():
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


def test_levels_and_logger_names(emit, collected):
    emit(ERROR, "networking::zenoh_session", "error text")
    emit(WARN, "networking::swarm::transport", "warn text")
    emit(INFO, "networking::swarm", "info 100% done")
    emit(DEBUG, "networking::discovery::managed", "debug text")
    emit(TRACE, "networking::swarm", "trace never arrives")
    assert collected == [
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
    assert bool(collected) == passes


def test_logger_levels_are_cached_at_first_use(emit, collected):
    logger = logging.getLogger("networking.cachecheck")
    logger.setLevel(logging.WARNING)
    emit(INFO, "networking::cachecheck", "below the level")
    emit(WARN, "networking::cachecheck", "at the level")
    logger.setLevel(logging.DEBUG)  # not observed: the bridge keeps the first level
    emit(INFO, "networking::cachecheck", "still below the cached level")
    assert [m for _, _, m in collected] == ["at the level"]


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
    assert sorted(m for _, _, m in collected) == sorted(f"from {i}" for i in range(8))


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
