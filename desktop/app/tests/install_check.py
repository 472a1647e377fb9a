#!/usr/bin/env python3
"""`cmake --install` of the desktop component lays the app out as a Linux desktop app:
the program, its resources where the program looks for them (share/tavix-desktop beside
bin/), the launcher icon in the hicolor theme and a valid desktop entry.

    install_check.py --build <build dir> --prefix <empty folder>
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--prefix", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", args.build, "--component", "desktop", "--prefix", args.prefix],
                   check=True, capture_output=True)
    problems = []

    def path(relative):
        return os.path.join(args.prefix, relative)

    def executable(relative):
        mode = os.stat(path(relative)).st_mode
        if not (stat.S_ISREG(mode) and mode & stat.S_IXUSR and mode & stat.S_IXOTH):
            problems.append(f"{relative} is not an executable file")

    expected = ["bin/tavix-desktop", "share/tavix-desktop/TavixMenuBar.svg", "share/tavix-desktop/Info.json",
                "share/tavix-desktop/Runtime/Tavix",
                "share/icons/hicolor/scalable/apps/tavix-desktop.svg", "share/applications/tavix-desktop.desktop"]
    # The runtime's package travels whole beside its launcher (page files included).
    package = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "runtime", "tavix_node")
    expected += [os.path.join("share/tavix-desktop/Runtime/tavix_node", os.path.relpath(os.path.join(root, name), package))
                 for root, dirs, names in os.walk(package) if "__pycache__" not in root for name in names]
    installed = sorted(os.path.relpath(os.path.join(root, name), args.prefix)
                       for root, _, names in os.walk(args.prefix) for name in names)
    if installed != sorted(expected):
        problems.append(f"installed {installed}, expected {sorted(expected)}")
        print("\n".join(problems))
        return 1
    executable("bin/tavix-desktop")
    executable("share/tavix-desktop/Runtime/Tavix")

    with open(path("share/tavix-desktop/Info.json")) as f:
        info = json.load(f)
    for key in ("CFBundleShortVersionString", "CFBundleVersion"):
        if not isinstance(info.get(key), str) or not info[key]:
            problems.append(f"Info.json lacks {key}: {info}")

    # The launcher is plain sh, starts the tavix_node package from its own folder, builds
    # no path into the build tree, and passes no arguments.
    launcher = open(path("share/tavix-desktop/Runtime/Tavix")).read()
    if subprocess.run(["sh", "-n", path("share/tavix-desktop/Runtime/Tavix")]).returncode != 0:
        problems.append("the launcher is not valid sh")
    if os.path.abspath(args.build) in launcher or "-m tavix_node" not in launcher or "$@" in launcher:
        problems.append(f"unexpected launcher:\n{launcher}")

    if shutil.which("desktop-file-validate"):
        result = subprocess.run(["desktop-file-validate", path("share/applications/tavix-desktop.desktop")],
                                capture_output=True, text=True)
        if result.returncode != 0 or "error" in result.stdout:
            problems.append(f"desktop entry: {result.stdout}{result.stderr}")
    entry = open(path("share/applications/tavix-desktop.desktop")).read()
    for line in ("Exec=tavix-desktop", "Icon=tavix-desktop", "Type=Application"):
        if line not in entry.splitlines():
            problems.append(f"desktop entry lacks {line}")

    print("\n".join(problems) if problems else f"installed layout as expected: {', '.join(expected)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
