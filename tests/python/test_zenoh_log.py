"""Zenoh's own warnings and errors reach Python's logging under the data plane's logger;
nothing below warning level ever leaves Zenoh (at debug it prints its configuration,
private key included), and no thread of Zenoh's waits for the interpreter lock to log."""

import logging
import socket

import pytest

import tavix_bridge_probe as probe
from log_util import collected, emitter, settle  # noqa: F401
from tavix_bindings import ZenohHandle

ZENOH_LOGGER = "networking.zenoh_session.zenoh"


@pytest.fixture(scope="module")
def emit():
    return emitter()


def test_a_zenoh_warning_arrives_under_the_data_plane_logger(emit, collected):
    # A loopback port someone else holds: Zenoh warns that it cannot listen there.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        locator = f"tls/127.0.0.1:{taken.getsockname()[1]}"
        with pytest.raises(RuntimeError, match="^zenoh open: "):
            ZenohHandle(listen_endpoints=[locator])
    records = settle(emit, collected)
    expected = (
        ZENOH_LOGGER,
        logging.WARNING,
        f"zenoh::net::runtime::orchestrator: Unable to open listener {locator}",
    )
    assert any(
        (name, level) == expected[:2] and message.startswith(expected[2])
        for name, level, message in records
    ), records


def test_records_from_a_native_thread_never_wait_for_the_lock(emit, collected):
    # The native thread logs (through our facade and through Zenoh's logging) while this
    # thread holds the interpreter lock and waits for it to finish.
    finished, formatted_below_warning = probe.log_from_native_thread("marker-7")
    assert finished, "a native thread that logged waited for the interpreter lock"
    assert formatted_below_warning == 0

    records = [r for r in settle(emit, collected) if "marker-7" in r[2]]
    assert records == [
        ("networking.probe", logging.WARNING, "facade marker-7"),
        (ZENOH_LOGGER, logging.WARNING, "zenoh_ffi::probe: warn marker-7"),
        (ZENOH_LOGGER, logging.ERROR, "zenoh_ffi::probe: error marker-7"),
        (ZENOH_LOGGER, logging.WARNING, "zenoh_ffi::probe: log warn marker-7"),
    ]
