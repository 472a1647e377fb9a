"""Puts the freshly built module (and the node runtime's package) first on the import
path."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("TAVIX_BUILD_DIR", ROOT / "build"))
MODULE_DIR = BUILD_DIR / "python"

if not MODULE_DIR.is_dir():
    raise RuntimeError(f"module build folder {MODULE_DIR} is missing: run scripts/build first")
RUNTIME_DIR = ROOT / "runtime"
sys.path[:0] = [str(MODULE_DIR), str(RUNTIME_DIR)]
# Subprocesses started by the tests import the same build.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(MODULE_DIR), str(RUNTIME_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
)
# ... and find the build's programs (tavix-p2p) as an install would put them on PATH.
os.environ["PATH"] = os.pathsep.join([str(BUILD_DIR / "bin"), os.environ.get("PATH", "")])

# Tests that keep pictures or logs for a person to look at put them here, one folder each.
ARTIFACTS_DIR = BUILD_DIR / "test-artifacts"


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    started = getattr(config, "_tavix_started", None)
    if started is None or not ARTIFACTS_DIR.is_dir():
        return
    written = {}
    for folder in sorted(p for p in ARTIFACTS_DIR.iterdir() if p.is_dir()):
        files = [f for f in folder.iterdir() if f.stat().st_mtime >= started]
        if files:
            written[folder] = len(files)
    if written:
        terminalreporter.write_sep("-", "test artifacts")
        for folder, count in written.items():
            terminalreporter.write_line(f"{folder} ({count} files)")


def pytest_configure(config):
    import time

    config._tavix_started = time.time() - 1
