"""Where scripts/package leaves the wheel and the .deb packages, and the project version
they carry. scripts/test builds them first and sets TAVIX_REQUIRE_PACKAGES=1, so a missing
artefact fails there; run by hand without them, the package tests are skipped."""

import os
import pathlib
import re

import pytest

from conftest import BUILD_DIR, ROOT

DIST_DIR = pathlib.Path(os.environ.get("TAVIX_DIST_DIR", BUILD_DIR / "dist"))
_project = re.search(r"project\(tavix VERSION ([0-9][0-9.]*)", (ROOT / "CMakeLists.txt").read_text())
assert _project is not None, "no version in CMakeLists.txt's project() line"
VERSION = _project[1]


def artefact(pattern: str) -> pathlib.Path:
    found = sorted(DIST_DIR.glob(pattern))
    if len(found) == 1:
        return found[0]
    what = f"{len(found)} files match {DIST_DIR / pattern}" if found else f"no {DIST_DIR / pattern}"
    if os.environ.get("TAVIX_REQUIRE_PACKAGES") == "1":
        pytest.fail(f"{what}: scripts/package did not leave exactly one")
    pytest.skip(f"{what}: run scripts/package first")
