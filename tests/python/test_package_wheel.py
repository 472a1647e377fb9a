"""The repaired wheel as a user gets it: a fresh virtual environment installs it with pip
alone (no compiler, no source build), the module imports with its libraries from inside
the wheel, both commands start, and a node from the wheel meets a node from the build
tree in two network namespaces."""

import os
import pathlib
import subprocess
import sys
import time
import zipfile

import pytest

from netns import namespace_pair
from packages import VERSION, artefact
from runtime_proc import Runtime

pytestmark = pytest.mark.timeout(600)

# Finding each other by mDNS and connecting, on a loaded machine.
MEET_SECONDS = 60


def clean_env(venv: pathlib.Path) -> dict:
    """The environment of a user's shell with only the venv activated: nothing from the
    build tree on the import path or PATH, and no compiler anyone could call."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "VIRTUAL_ENV")}
    env["PATH"] = os.pathsep.join([str(venv / "bin"), "/usr/bin", "/bin"])
    env.update(CC="/bin/false", CXX="/bin/false")
    return env


@pytest.fixture(scope="module")
def venv(tmp_path_factory) -> pathlib.Path:
    wheel = artefact(f"tavix_bindings-{VERSION}-cp313-cp313-manylinux_*.whl")
    root = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", root], check=True, env=clean_env(root))
    # --only-binary: pip may not build anything from source, ours or a dependency's.
    installed = subprocess.run(
        [root / "bin" / "python", "-m", "pip", "install", "-q", "--disable-pip-version-check",
         "--only-binary=:all:", wheel],
        env=clean_env(root), capture_output=True, text=True)
    assert installed.returncode == 0, installed.stderr
    return root


def run(venv: pathlib.Path, *cmd, cwd=None) -> subprocess.CompletedProcess:
    # From an empty folder: the source tree's tavix_node must not be found by accident.
    return subprocess.run([str(c) for c in cmd], env=clean_env(venv), cwd=cwd or venv,
                          capture_output=True, text=True, timeout=60)


def site_packages(venv: pathlib.Path) -> pathlib.Path:
    return venv / "lib" / "python3.13" / "site-packages"


def test_wheel_is_manylinux_and_lays_out_the_module_stub_runtime_and_tool():
    wheel = artefact(f"tavix_bindings-{VERSION}-cp313-cp313-manylinux_*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    tops = {name.split("/")[0] for name in names}
    expected = {
        "tavix_bindings-stubs/__init__.pyi", "tavix_bindings-stubs/py.typed", "tavix_bindings.pyi",
        "tavix_node/__init__.py", "tavix_node/cli.py", "tavix_node/tools.py", "tavix_node/bin/tavix-p2p",
    }
    assert expected <= set(names), sorted(expected - set(names))
    assert any(n.startswith("tavix_bindings.cpython-313-") and n.endswith(".so") for n in names), names
    assert any(n.startswith("tavix_node/static/") for n in names), names
    # Nothing at the top of site-packages but our packages, their libraries and metadata.
    assert "bin" not in tops, sorted(tops)
    ours = {"tavix_bindings-stubs", "tavix_node", "tavix_bindings.libs", f"tavix_bindings-{VERSION}.dist-info",
            "tavix_bindings.pyi"}
    extra = {n for n in tops - ours if not n.startswith(("tavix_bindings.cpython-313-", "libtavix_log"))}
    assert not extra, sorted(extra)
    # auditwheel copied the libraries outside the manylinux policy into the wheel.
    libs = {n.split("/")[1].split("-")[0] for n in names if n.startswith("tavix_bindings.libs/")}
    assert {"libsodium", "libcrypto"} <= libs, sorted(libs)
    entry_points = zipfile.ZipFile(wheel).read(f"tavix_bindings-{VERSION}.dist-info/entry_points.txt").decode()
    assert "tavix-node = tavix_node.cli:main" in entry_points
    assert "tavix-p2p = tavix_node.tools:tavix_p2p" in entry_points


def test_module_imports_with_the_libraries_the_wheel_carries(venv):
    probe = ("import tavix_bindings, tavix_node; "
             "print(tavix_bindings.__version__, tavix_node.__version__, tavix_bindings.__file__); "
             "print(*[l.split()[-1] for l in open('/proc/self/maps') if 'libsodium' in l][:1])")
    result = run(venv, venv / "bin" / "python", "-c", probe)
    assert result.returncode == 0, result.stderr
    versions, sodium = result.stdout.splitlines()
    module_version, runtime_version, module_file = versions.split()
    assert (module_version, runtime_version) == (VERSION, VERSION)
    assert pathlib.Path(module_file).is_relative_to(site_packages(venv)), module_file
    # The copy inside the wheel, not the system's: the wheel works where libsodium is absent.
    assert pathlib.Path(sodium).is_relative_to(site_packages(venv) / "tavix_bindings.libs"), sodium


@pytest.mark.parametrize("command, says", [
    ("tavix-node", "Run a Tavix node."),
    ("tavix-p2p", "tavix-p2p"),
])
def test_console_scripts_start(venv, command, says):
    result = run(venv, venv / "bin" / command, "--help")
    assert result.returncode == 0, result.stderr
    assert says in result.stdout, result.stdout
    assert not (site_packages(venv) / "bin").exists()


def test_tavix_p2p_gets_its_arguments_and_gives_back_its_exit_status(venv, tmp_path):
    key = tmp_path / "node.key"
    made = run(venv, venv / "bin" / "tavix-p2p", "keygen", key)
    assert made.returncode == 0 and key.stat().st_size > 0, made.stderr
    shown = run(venv, venv / "bin" / "tavix-p2p", "id", key)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.strip().startswith("12D3KooW"), shown.stdout  # an Ed25519 peer id
    wrong = run(venv, venv / "bin" / "tavix-p2p", "no-such-command")
    assert wrong.returncode == 2 and "usage:" in wrong.stderr, (wrong.returncode, wrong.stderr)


def test_node_from_the_wheel_meets_a_node_from_the_build_tree(venv, tmp_path):
    cluster = f"wheel-test-{os.getpid()}"
    with namespace_pair(f"tvwh{os.getpid()}") as (ns_a, ns_b):
        started = time.monotonic()
        with Runtime(ns_a, tmp_path / "wheel", cluster=cluster, command=[str(venv / "bin" / "tavix-node")]) as a, \
                Runtime(ns_b, tmp_path / "tree", cluster=cluster) as b:
            id_a, id_b = a.wait_ready(), b.wait_ready()
            print(f"wheel node ready {time.monotonic() - started:.1f} s after start")
            # Each runs its own module: the wheel's from the venv, the build tree's from there.
            maps_a = pathlib.Path(f"/proc/{a.process.pid}/maps").read_text()
            maps_b = pathlib.Path(f"/proc/{b.process.pid}/maps").read_text()
            assert str(site_packages(venv) / "tavix_bindings.cpython-313") in maps_a
            assert str(site_packages(venv)) not in maps_b and "/python/tavix_bindings.cpython-313" in maps_b
            for runtime, peer in ((a, id_b), (b, id_a)):
                deadline = time.monotonic() + MEET_SECONDS
                while not any(p["peer_id"] == peer and p["connected"] for p in runtime.state()["peers"]):
                    assert time.monotonic() < deadline, f"{peer} not met after {MEET_SECONDS} s:\n{runtime.log()}"
                    time.sleep(0.2)
            a.terminate()
            b.terminate()
