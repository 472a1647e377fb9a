"""The desktop app's runtime store (built into desktop_runtime_drive) starts the real
node runtime through the build tree's launcher, sees "Ready" through the dashboard probe
on 127.0.0.1:52415, and stops it with one SIGTERM; the runtime's output lands in the
desktop's runtime log. All of it inside a network namespace the test makes."""

import os
import pathlib
import re
import subprocess

import pytest

from conftest import BUILD_DIR
from netns import entered, namespace

pytestmark = pytest.mark.timeout(180)

DRIVE = BUILD_DIR / "desktop" / "core" / "tests" / "desktop_runtime_drive"
LAUNCHER = BUILD_DIR / "desktop" / "app" / "Runtime" / "Tavix"


def test_the_desktop_starts_the_runtime_sees_ready_and_stops_it(tmp_path):
    if not DRIVE.exists() or not LAUNCHER.exists():
        pytest.skip("the desktop is not built (TAVIX_BUILD_DESKTOP=OFF)")
    env = dict(os.environ, TAVIX_DESKTOP_RUNTIME=str(LAUNCHER), QT_QPA_PLATFORM="offscreen",
               XDG_STATE_HOME=str(tmp_path / "state"), XDG_DATA_HOME=str(tmp_path / "data"),
               TAVIX_LIBP2P_NAMESPACE="inherited-and-dropped")
    with namespace(f"tvdk{os.getpid()}") as ns, entered(ns):
        result = subprocess.run([str(DRIVE), "--namespace", "desktop-test"], env=env,
                                capture_output=True, text=True, timeout=120)
    log_path = tmp_path / "state" / "Logs" / "Tavix" / "tavix-runtime.log"
    log = log_path.read_text(errors="replace") if log_path.exists() else "(no log)"
    assert result.returncode == 0, f"{result.stdout}{result.stderr}\nruntime log:\n{log}"

    lines = result.stdout.splitlines()
    assert lines[0] == f"log {log_path}"
    phases = [line.split(" ", 1)[1] for line in lines if re.match(r"\d+ ", line)]
    assert phases == ["Starting", "Ready", "Stopping", "Stopped"]
    pid = int(next(line.split()[1] for line in lines if line.startswith("pid ")))
    assert not pathlib.Path(f"/proc/{pid}").exists()

    # The runtime ran in its working directory, kept its key in the state directory and
    # wrote its output (down to its last line) to the desktop's log.
    assert (tmp_path / "data" / "Tavix" / "Runtime").is_dir()
    key = tmp_path / "state" / "tavix" / "identity.key"
    assert key.stat().st_size == 32
    assert re.search(r"node id 12D3KooW\w+", log) and log.rstrip().endswith("stopped")
    assert "cluster namespace set" in log
    assert "desktop-test" not in log and "inherited-and-dropped" not in log
