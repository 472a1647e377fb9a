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
