"""Entry points of the native tools the Python package carries.

The wheel keeps `tavix-p2p` inside this package (tavix_node/bin) rather than in the top
of site-packages; the `tavix-p2p` console script runs it through here with the caller's
arguments, standard streams and signals, as if it had been started directly."""

from __future__ import annotations

import os
import pathlib
import sys

TOOL_NAME = "tavix-p2p"


def tool_path() -> pathlib.Path:
    return pathlib.Path(__file__).resolve().parent / "bin" / TOOL_NAME


def tavix_p2p() -> None:
    tool = tool_path()
    if not os.access(tool, os.X_OK):
        # A source tree or a runtime-only install has no native tool beside the package.
        print(f"{TOOL_NAME}: the native tool is not installed ({tool} is missing)", file=sys.stderr)
        sys.exit(1)
    # exec, not a child: signals, the exit status and the terminal are the tool's own.
    os.execv(tool, [TOOL_NAME, *sys.argv[1:]])
