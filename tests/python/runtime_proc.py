"""A node runtime (`python -m tavix_node`) as a child process inside a network namespace
the test made, with its output in a log file and its dashboard reached from inside that
namespace."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

from netns import entered

# Start-up of a fresh interpreter plus the module on a loaded two-core machine.
READY_SECONDS = 40
# What the desktop app gives the runtime after its SIGTERM.
STOP_SECONDS = 10


class Runtime:
    def __init__(self, namespace: str, state_home: pathlib.Path, *args: str,
                 dashboard_port: int = 52415, cluster: str | None = "runtime-test",
                 log: pathlib.Path | None = None, command: list[str] | None = None):
        self.namespace = namespace
        self.state_home = state_home
        self.port = dashboard_port
        self.base = f"http://127.0.0.1:{dashboard_port}"
        self.log_path = log or state_home / f"runtime-{namespace}.log"
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, XDG_STATE_HOME=str(state_home), PYTHONUNBUFFERED="1")
        env.pop("TAVIX_LIBP2P_NAMESPACE", None)
        if cluster is not None:
            env["TAVIX_LIBP2P_NAMESPACE"] = cluster
        if command is not None:
            # An installed tavix-node: its own module and runtime, none from the build tree.
            env.pop("PYTHONPATH", None)
        command = command or [sys.executable, "-m", "tavix_node"]
        with open(self.log_path, "ab") as out, entered(namespace):
            self.process = subprocess.Popen(
                [*command, "--dashboard-port", str(dashboard_port), *args],
                env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.started = time.monotonic()

    @property
    def key_path(self) -> pathlib.Path:
        return self.state_home / "tavix" / "identity.key"

    @property
    def token_path(self) -> pathlib.Path:
        return self.state_home / "tavix" / "dashboard.token"

    def token(self) -> str:
        return self.token_path.read_text().strip()

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def request(self, path: str, method: str = "GET", body: bytes | None = None,
                headers: dict | None = None, timeout: float = 5, authorized: bool = True):
        """(status, body) of one request to the dashboard; status None if nothing answers.
        Carries the run's access token, as a script would, unless told not to."""
        headers = dict(headers or {})
        if authorized and "Authorization" not in headers and self.token_path.exists():
            headers["Authorization"] = f"Bearer {self.token()}"
        request = urllib.request.Request(self.base + path, data=body, method=method,
                                         headers=headers)
        with entered(self.namespace):
            try:
                with urllib.request.urlopen(request, timeout=timeout) as reply:
                    return reply.status, reply.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()
            except OSError:
                return None, ""

    def state(self) -> dict:
        status, body = self.request("/api/state")
        assert status == 200, (status, body)
        return json.loads(body)

    def wait_ready(self, timeout: float = READY_SECONDS) -> str:
        """Waits for /node_id to answer 2xx; answers the node id."""
        deadline = time.monotonic() + timeout
        while True:
            status, body = self.request("/node_id", timeout=1.5)
            if status is not None and 200 <= status < 300:
                return body
            if self.process.poll() is not None:
                raise AssertionError(f"runtime exited with {self.process.returncode}:\n{self.log()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"runtime not ready after {timeout} s:\n{self.log()}")
            time.sleep(0.1)

    def terminate(self) -> float:
        """One SIGTERM, as the desktop sends it; answers how long the exit took. Fails
        if the runtime outlives the desktop's wait or exits with an error."""
        self.process.send_signal(signal.SIGTERM)
        return self.wait_stopped()

    def wait_stopped(self) -> float:
        """Waits as the desktop does after its SIGTERM; answers how long the exit took.
        Fails if the runtime outlives that wait or exits with an error."""
        started = time.monotonic()
        try:
            self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"runtime still running {STOP_SECONDS} s after SIGTERM:\n{self.log()}") from None
        elapsed = time.monotonic() - started
        assert self.process.returncode == 0, self.log()
        return elapsed

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
