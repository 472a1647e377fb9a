"""The Debian packages on this machine: lintian has nothing to say beyond the explained
overrides, apt-get installs them, the commands work from /usr/bin without the build
tree or pyenv, the user unit passes systemd-analyze, the desktop app starts under Xvfb
and docks in trayer, and apt-get remove leaves no file behind."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

from netns import namespace
from packages import VERSION, artefact

pytestmark = pytest.mark.timeout(600)

UNIT = pathlib.Path("/usr/lib/systemd/user/tavix-node.service")
# A login shell's environment on a machine without our build tools.
PLAIN_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}


def need_root_and_apt():
    if os.geteuid() != 0 or shutil.which("apt-get") is None or shutil.which("dpkg") is None:
        pytest.skip("needs root and apt-get to install packages")


def apt(*args):
    result = subprocess.run(["apt-get", "-y", "-q", *args], capture_output=True, text=True,
                            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), timeout=300)
    assert result.returncode == 0, f"apt-get {' '.join(args)}:\n{result.stdout}\n{result.stderr}"


def installed(package: str) -> bool:
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return result.returncode == 0 and "install ok installed" in result.stdout


def owned_files(package: str) -> list[pathlib.Path]:
    listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
    return [pathlib.Path(p) for p in listing.splitlines() if p and p != "/."]


@contextlib.contextmanager
def packages_installed(*debs: pathlib.Path):
    """Installs the packages (removing an older install first) and removes them again;
    answers what dpkg lists for each."""
    names = [deb.name.split("_")[0] for deb in debs]
    for name in reversed(names):
        if installed(name):
            apt("remove", name)
    apt("install", "--no-install-recommends", *[str(deb) for deb in debs])
    try:
        yield {name: owned_files(name) for name in names}
    finally:
        apt("remove", *names)


OWN_FOLDERS = ("/usr/lib/tavix-node", "/usr/share/tavix-desktop")


def assert_nothing_left(owned: dict[str, list[pathlib.Path]]):
    for name, paths in owned.items():
        assert not installed(name), name
        # Folders other packages share (/usr/bin, /usr/share/applications) stay; every
        # file and link of ours goes, and so do the folders only we have.
        ours = OWN_FOLDERS + (f"/usr/share/doc/{name}",)
        left = [p for p in paths if (p.exists() or p.is_symlink()) and
                (p.is_symlink() or not p.is_dir() or str(p).startswith(ours))]
        assert not left, f"{name} left behind: {left[:20]}"
    for folder in OWN_FOLDERS:
        assert not pathlib.Path(folder).exists(), f"{folder} left behind"


@pytest.mark.parametrize("package", ["tavix-node", "tavix-desktop"])
def test_lintian_finds_nothing_unexplained(package):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    deb = artefact(f"{package}_{VERSION}_*.deb")
    # Overrides in the package explain what is left (see packaging/lintian/); anything
    # else at warning level or above fails.
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", str(deb)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_node_package_installs_runs_from_usr_bin_and_removes_cleanly():
    need_root_and_apt()
    deb = artefact(f"tavix-node_{VERSION}_*.deb")
    control = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                             check=True).stdout
    # Computed from the binaries: the libraries the module and the tool link.
    for library in ("libsodium23", "libssl3", "libstdc++6", "libc6"):
        assert library in control, control
    with packages_installed(deb) as owned:
        for command, says in (("tavix-node", "Run a Tavix node."), ("tavix-p2p", "tavix-p2p")):
            result = subprocess.run([f"/usr/bin/{command}", "--help"], env=PLAIN_ENV, cwd="/",
                                    capture_output=True, text=True, timeout=60)
            assert result.returncode == 0, result.stderr
            assert says in result.stdout
        # The packaged interpreter's module, never a build tree's or a user's.
        code = "import tavix_bindings, aiohttp; print(tavix_bindings.__version__, tavix_bindings.__file__)"
        probe = subprocess.run(["/usr/lib/tavix-node/bin/python3.13", "-I", "-c", code],
                               env=PLAIN_ENV, cwd="/", capture_output=True, text=True, timeout=60)
        assert probe.returncode == 0, probe.stderr
        version, where = probe.stdout.split()
        assert version == VERSION and where.startswith("/usr/lib/tavix-node/"), probe.stdout
        assert UNIT in owned["tavix-node"]
        verify_user_unit(UNIT)
    assert_nothing_left(owned)


def verify_user_unit(unit: pathlib.Path):
    """systemd-analyze verify on the installed unit, as the user manager loads it: the
    command it starts exists and is executable, every key is known."""
    result = subprocess.run(["systemd-analyze", "--user", "verify", str(unit)], capture_output=True, text=True,
                            timeout=60, env=dict(os.environ, XDG_RUNTIME_DIR=tempfile.mkdtemp()))
    if "Failed to connect" in result.stderr or "XDG_RUNTIME_DIR" in result.stderr:
        # No user session here (CI runs as root without one): verify the file as a unit.
        result = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and not result.stderr.strip(), result.stderr
    text = unit.read_text()
    for line in ("ExecStart=/usr/bin/tavix-node --state-dir %S/tavix", "Restart=on-failure", "KillSignal=SIGTERM",
                 "WantedBy=default.target"):
        assert line in text, line


def test_desktop_package_starts_under_xvfb_and_docks_in_trayer():
    need_root_and_apt()
    tools = ("Xvfb", "trayer", "xwininfo", "xdotool")
    if missing := [t for t in tools if shutil.which(t) is None]:
        pytest.skip(f"missing {' '.join(missing)}")
    node = artefact(f"tavix-node_{VERSION}_*.deb")
    desktop = artefact(f"tavix-desktop_{VERSION}_*.deb")
    with packages_installed(node, desktop) as owned:
        files = owned["tavix-desktop"]
        for path in ("/usr/bin/tavix-desktop", "/usr/share/applications/tavix-desktop.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/tavix-desktop.svg",
                     "/usr/share/tavix-desktop/Runtime/Tavix"):
            assert pathlib.Path(path) in files, path
        launcher = pathlib.Path("/usr/share/tavix-desktop/Runtime/Tavix").read_text()
        assert "exec /usr/bin/tavix-node" in launcher, launcher
        subprocess.run(["desktop-file-validate", "/usr/share/applications/tavix-desktop.desktop"], check=True)
        # The app starts its runtime, a real node that announces itself by mDNS: only in
        # a namespace of our own with nothing but loopback.
        with namespace(f"tvdk{os.getpid()}") as ns:
            docked_in_trayer(ns)
    assert_nothing_left(owned)


def docked_in_trayer(ns: str):
    with tempfile.TemporaryDirectory(prefix="tavix-deb-desk-") as home:
        os.chmod(home, 0o700)
        number = next(n for n in range(170, 250) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                      and not os.path.exists(f"/tmp/.X{n}-lock"))
        env = dict(PLAIN_ENV, DISPLAY=f":{number}", HOME=home, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=home,
                   XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state", XDG_DATA_HOME=f"{home}/data")
        inside = ["ip", "netns", "exec", ns]
        helpers: list[subprocess.Popen] = []
        try:
            helpers.append(subprocess.Popen(inside + ["Xvfb", f":{number}", "-screen", "0", "1280x800x24",
                                                      "-nolisten", "tcp"], stderr=subprocess.DEVNULL))
            wait_for(lambda: subprocess.run(inside + ["xdotool", "getdisplaygeometry"], env=env,
                                            capture_output=True).returncode == 0, "the X server", 10)
            # No session bus: the app docks over XEmbed, which trayer hosts.
            helpers.append(subprocess.Popen(inside + ["trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                      "request", "--height", "28", "--SetDockType", "true"],
                                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            trayer = wait_for(lambda: window_ids(inside, env, "--class", "trayer"), "trayer's window", 10)
            app = subprocess.Popen(inside + ["/usr/bin/tavix-desktop"], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            helpers.append(app)

            def icon_in_tray():
                assert app.poll() is None, f"tavix-desktop exited with {app.returncode}: {app.stdout.read()}"
                tree = "".join(subprocess.run(inside + ["xwininfo", "-tree", "-id", w], env=env,
                                              capture_output=True, text=True).stdout for w in trayer)
                return "tavix-desktop" in tree.lower()

            wait_for(icon_in_tray, "the tray icon inside trayer", 20)
        finally:
            for helper in reversed(helpers):
                helper.terminate()
                try:
                    helper.wait(10)
                except subprocess.TimeoutExpired:
                    helper.kill()
                    helper.wait()
            # Whatever the app started and left (its runtime) goes with the namespace.
            left = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
            for pid in left:
                subprocess.run(["kill", "-KILL", pid], capture_output=True)


def window_ids(inside, env, *query) -> list[str]:
    result = subprocess.run(inside + ["xdotool", "search", *query], env=env, capture_output=True, text=True)
    return result.stdout.split()


def wait_for(check, what: str, seconds: float):
    deadline = time.monotonic() + seconds
    while not (found := check()):
        assert time.monotonic() < deadline, f"{what} not seen after {seconds} s"
        time.sleep(0.2)
    return found
