"""The reference Tavix node runtime.

Loads (or creates) the node identity, runs the control-plane node and serves the local
dashboard that the desktop app probes: GET /node_id answers 200 with the node id once
the node is up. SIGTERM or SIGINT stops everything.

The identity is the 32-byte Ed25519 secret, kept with owner-only permissions.
"""

import argparse
import http.server
import logging
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading

import tavix_bindings

DASHBOARD_HOST = "127.0.0.1"
DASHBOARD_PORT = 52415
STOP_GRACE_SECONDS = 5

log = logging.getLogger("tavix.node")


def state_dir() -> pathlib.Path:
    base = os.environ.get("XDG_STATE_HOME") or os.path.expanduser("~/.local/state")
    return pathlib.Path(base) / "tavix"


def load_identity(path: pathlib.Path) -> tavix_bindings.Keypair:
    if path.exists():
        return tavix_bindings.Keypair.from_bytes(path.read_bytes())
    path.parent.mkdir(parents=True, exist_ok=True)
    keypair = tavix_bindings.Keypair.generate()
    # Created 0600 from the start: the secret never sits in a readable file.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(keypair.to_bytes())
    return keypair


def find_control_plane_tool() -> str | None:
    """The transport tool: $TAVIX_P2P if set, else `tavix-p2p` on PATH (where an install
    puts it; scripts/run-node puts the build's bin/ folder there)."""
    explicit = os.environ.get("TAVIX_P2P")
    if explicit:
        return explicit
    return shutil.which("tavix-p2p")


class Dashboard(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, node_id: str):
        self.node_id = node_id
        super().__init__(address, DashboardHandler)


class DashboardHandler(http.server.BaseHTTPRequestHandler):
    server: Dashboard

    def do_GET(self):
        if self.path == "/node_id":
            self.reply(200, "text/plain; charset=utf-8", self.server.node_id)
        elif self.path == "/":
            self.reply(200, "text/plain; charset=utf-8", f"Tavix node {self.server.node_id}\n")
        else:
            self.reply(404, "text/plain; charset=utf-8", "not found\n")

    def reply(self, status: int, content_type: str, body: str) -> None:
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        log.debug("dashboard: " + format, *args)


def main() -> int:
    parser = argparse.ArgumentParser(description="Run a Tavix node.")
    parser.add_argument("--identity", type=pathlib.Path, default=state_dir() / "identity.key",
                        help="identity key file (32 bytes; created if missing)")
    parser.add_argument("--listen", default="/ip4/0.0.0.0/tcp/0",
                        help="control-plane listen multiaddr (default: all IPv4 interfaces, any port)")
    parser.add_argument("--dashboard-port", type=int, default=DASHBOARD_PORT,
                        help=f"local dashboard port on {DASHBOARD_HOST} (default {DASHBOARD_PORT})")
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")

    try:
        keypair = load_identity(args.identity)
    except (OSError, RuntimeError) as e:
        log.error("cannot load identity from %s: %s", args.identity, e)
        return 1
    node_id = keypair.to_node_id()
    log.info("node id %s", node_id)
    # The namespace is what admits a node to the cluster: say whether it is set, never what it is.
    namespace_set = os.environ.get("TAVIX_LIBP2P_NAMESPACE") is not None
    log.info("cluster namespace %s", "set" if namespace_set else "not set")

    tool = find_control_plane_tool()
    if tool is None:
        log.error("control-plane tool tavix-p2p not found (build it with scripts/build)")
        return 1
    # The node inherits our stdout/stderr, so its log lands wherever ours does.
    control_plane = subprocess.Popen([tool, "listen", "--key", str(args.identity), "--listen", args.listen])

    try:
        dashboard = Dashboard((DASHBOARD_HOST, args.dashboard_port), node_id)
    except OSError as e:
        log.error("cannot serve the dashboard on %s:%d: %s", DASHBOARD_HOST, args.dashboard_port, e)
        control_plane.terminate()
        control_plane.wait()
        return 1
    threading.Thread(target=dashboard.serve_forever, name="dashboard", daemon=True).start()
    log.info("dashboard on http://%s:%d", DASHBOARD_HOST, dashboard.server_address[1])

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    status = 0
    while not stop.wait(0.5):
        if control_plane.poll() is not None:
            log.error("control-plane node exited with status %d", control_plane.returncode)
            status = 1
            break

    dashboard.shutdown()
    if control_plane.poll() is None:
        control_plane.terminate()
        try:
            control_plane.wait(STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            log.warning("control-plane node did not stop in time; killing it")
            control_plane.kill()
            control_plane.wait()
    log.info("stopped")
    return status


if __name__ == "__main__":
    sys.exit(main())
