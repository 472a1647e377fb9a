"""`tavix-node`: run a Tavix node until SIGTERM or SIGINT.

With no arguments (as the desktop app starts it) the node keeps its key in
$XDG_STATE_HOME/tavix, listens on every IPv4 interface on a port the system picks, finds
its peers by mDNS and serves the dashboard on http://127.0.0.1:52415. The dashboard's
access token is written beside the key (dashboard.token); on a terminal the node
prints the page's link with it.

Every run past its arguments ends with a log line starting with "stopped"; once the
node's planes are open, "stopping" comes first, before they are torn down. A failure is
logged as an error before that, and the last line then gives the exit status:

  0  stopped on request (SIGTERM or SIGINT, also while starting)
  1  could not start: the key, the control plane, the data plane or the dashboard
  2  bad arguments
  3  the node failed while running (its control plane ended by itself, or an
     unexpected error)
  4  stopping failed after a requested stop (a failure's own status wins)

Once the dashboard listens it has no failure of its own: asyncio keeps accepting through
per-connection errors and a failing request gets a 500.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import pathlib
import signal
import sys

import tavix_bindings

from . import identity
from .loop_errors import BoundedErrorLog
from .dashboard import DEFAULT_PORT, Dashboard
from .node import Node, NodeStopped
from .state import NodeState

log = logging.getLogger("tavix.node")

# Topics every node joins unless told otherwise: the default overlay's test topic (the
# dashboard's form publishes there) and the two dedicated overlays.
DEFAULT_TOPICS = ("tavix-test", "election_messages", "telemetry")
DEFAULT_DATA_TOPIC = "tavix/test"

EXIT_STOPPED = 0
EXIT_START_FAILED = 1
EXIT_FAILED = 3
EXIT_STOP_FAILED = 4

EXIT_MEANING = {
    EXIT_START_FAILED: "could not start",
    EXIT_FAILED: "the node failed",
    EXIT_STOP_FAILED: "stopping failed",
}

EPILOG = """exit status:
  0  stopped on request (SIGTERM or SIGINT)
  1  could not start (key, control plane, data plane or dashboard)
  2  bad arguments
  3  the node failed while running
  4  stopping failed"""

STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="tavix-node", description="Run a Tavix node.",
                                     epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--state-dir", type=pathlib.Path, default=None,
                        help="where the node key lives (default: $XDG_STATE_HOME/tavix)")
    parser.add_argument("--listen-port", type=int, default=0, metavar="PORT",
                        help="control-plane TCP port on all IPv4 interfaces (default: any)")
    parser.add_argument("--bootstrap", action="append", default=[], metavar="MULTIADDR",
                        help="a peer to dial at start (repeatable); mDNS finds the rest")
    parser.add_argument("--topic", action="append", dest="topics", metavar="TOPIC",
                        help=f"gossip topic to join (repeatable; default: {', '.join(DEFAULT_TOPICS)})")
    parser.add_argument("--data-plane", action="store_true",
                        help="also open the data plane (Zenoh, multicast scouting on the cluster's port)")
    parser.add_argument("--data-listen", action="append", default=None, metavar="ENDPOINT",
                        help="data-plane listen endpoint (repeatable; default tls/0.0.0.0:0)")
    parser.add_argument("--data-connect", action="append", default=[], metavar="ENDPOINT",
                        help="data-plane endpoint to dial and keep dialling, such as a Zenoh "
                             "router joining subnets (repeatable; tls/HOST:PORT; implies "
                             "--data-plane)")
    parser.add_argument("--data-topic", action="append", dest="data_topics", metavar="KEY",
                        help=f"data-plane key to subscribe to (repeatable; default {DEFAULT_DATA_TOPIC})")
    parser.add_argument("--dashboard-port", type=int, default=DEFAULT_PORT, metavar="PORT",
                        help=f"dashboard port on 127.0.0.1 (default {DEFAULT_PORT})")
    parser.add_argument("--log-level", default="INFO",
                        choices=["DEBUG", "INFO", "WARNING", "ERROR"])
    args = parser.parse_args(argv)
    for name in ("listen_port", "dashboard_port"):
        if not 0 <= getattr(args, name) <= 65535:
            parser.error(f"--{name.replace('_', '-')} must be in 0..65535")
    for endpoint in (args.data_listen or []) + args.data_connect:
        # The data plane speaks TLS only; say so now rather than as a start failure.
        if not endpoint.startswith("tls/"):
            parser.error(f"data-plane endpoint {endpoint!r} must start with tls/")
    if args.data_connect:
        args.data_plane = True
    if args.dashboard_port == 0:
        parser.error("--dashboard-port must name a port: the desktop app and the page find it there")
    return args


async def run(args: argparse.Namespace) -> int:
    """Runs the node until a stop is asked for or it fails; answers the exit status."""
    loop = asyncio.get_running_loop()
    errors = BoundedErrorLog()
    loop.set_exception_handler(errors)
    stop = asyncio.Event()

    def on_signal(sig: signal.Signals) -> None:
        if stop.is_set():
            log.info("%s again: already stopping", sig.name)
        else:
            log.info("%s: stopping on request", sig.name)
            stop.set()

    # The handlers stay until the loop closes, so a second signal while stopping only
    # says so; main() ignores the signals after that.
    for sig in STOP_SIGNALS:
        loop.add_signal_handler(sig, on_signal, sig)
    try:
        status = await _run(args, stop)
    except Exception:
        # Whatever went wrong in here, the operator still gets a status and the last line.
        log.exception("the runtime failed")
        status = EXIT_FAILED
    errors.flush()
    if status == EXIT_STOPPED:
        log.info("stopped")
    else:
        log.info("stopped with exit status %d (%s)", status, EXIT_MEANING[status])
    return status


async def _run(args: argparse.Namespace, stop: asyncio.Event) -> int:
    key_path = (args.state_dir or identity.state_dir()) / identity.KEY_FILE_NAME
    try:
        keypair = identity.load_or_create(key_path)
    except (OSError, identity.IdentityError) as e:
        log.error("cannot load the node key: %s", e)
        return EXIT_START_FAILED
    state = NodeState(keypair.to_node_id())
    log.info("node id %s", state.node_id)
    # The namespace admits a node to its cluster: say whether it is set, never what it is.
    log.info("cluster namespace %s",
             "set" if os.environ.get("TAVIX_LIBP2P_NAMESPACE") is not None else "not set")

    try:
        handle = tavix_bindings.NetworkingHandle(keypair, args.bootstrap, args.listen_port)
    except RuntimeError as e:
        log.error("cannot start the control plane: %s", e or "the listening socket was refused")
        return EXIT_START_FAILED
    finally:
        del keypair
    data_plane = None
    data_topics = args.data_topics or [DEFAULT_DATA_TOPIC]
    if args.data_plane:
        try:
            # Blocks until the session is open; nothing else runs yet.
            data_plane = tavix_bindings.ZenohHandle(
                listen_endpoints=args.data_listen or ["tls/0.0.0.0:0"],
                connect_endpoints=args.data_connect, multicast_scouting=True)
        except RuntimeError as e:
            log.error("cannot open the data plane: %s", e)
            # No recv() is pending yet, so letting go of the handle simply stops it.
            del handle
            return EXIT_START_FAILED

    # From here on the node owns the handles: close() stops them by letting go of them,
    # so no other reference may be left behind (in this frame or anywhere else).
    node = Node(handle, state, topics=args.topics or DEFAULT_TOPICS,
                data_plane=data_plane, data_topics=data_topics if data_plane else (),
                data_connect=args.data_connect)
    del handle, data_plane
    dashboard = Dashboard(node, state, args.dashboard_port, token_dir=key_path.parent)
    stopping = asyncio.ensure_future(stop.wait())
    try:
        status = await _serve(node, dashboard, state, args, stopping)
    finally:
        stopping.cancel()
        log.info("stopping")
        # Each step runs even if the one before failed: a dashboard that will not stop
        # must not leave the node running.
        stop_failed = False
        for step, what in ((dashboard.stop, "the dashboard"), (node.close, "the node")):
            try:
                await step()
            except Exception:
                log.exception("could not stop %s", what)
                stop_failed = True
    if stop_failed and status == EXIT_STOPPED:
        status = EXIT_STOP_FAILED
    return status


async def _serve(node: Node, dashboard: Dashboard, state: NodeState, args: argparse.Namespace,
                 stopping: asyncio.Future) -> int:
    """Starts the node and its dashboard and runs them until a stop is asked for or the
    node fails; answers the exit status. Leaves the stopping to the caller."""
    try:
        # A stop is honoured even while the node is still coming up.
        if not await first_or_stop(node.start(), stopping):
            return EXIT_STOPPED
    except NodeStopped as e:
        log.error("the node could not start: %s", e)
        return EXIT_START_FAILED
    except Exception:
        log.exception("the node could not start")
        return EXIT_START_FAILED
    log.info("control plane listening on %s", ", ".join(state.listen_addresses) or "nothing")
    if state.data_plane is not None:
        log.info("data plane on %s, scouting on %s",
                 ", ".join(state.data_plane["locators"]), state.data_plane["scouting_address"])
        for endpoint in args.data_connect:
            log.info("data plane dials %s", endpoint)
    try:
        await dashboard.start()
    except OSError as e:
        log.error("cannot serve the dashboard on 127.0.0.1:%d: %s", args.dashboard_port, e)
        return EXIT_START_FAILED
    if sys.stderr.isatty():
        # The link carries the access token: only for the terminal of whoever started
        # us, never for a log file.
        print(f"Open the dashboard: {dashboard.link}", file=sys.stderr, flush=True)
    try:
        if not await first_or_stop(node.wait_stopped(), stopping):
            return EXIT_STOPPED
        log.error("the control plane has stopped")  # only close() ends it quietly
    except NodeStopped as e:
        log.error("%s", e)
    except Exception:
        log.exception("the node failed")
    return EXIT_FAILED


async def first_or_stop(work, stopping: asyncio.Future) -> bool:
    """Runs `work` until it finishes (True; its exception propagates) or `stopping`
    completes first (False; `work` is cancelled and has ended when this returns)."""
    task = asyncio.ensure_future(work)
    try:
        await asyncio.wait([task, stopping], return_when=asyncio.FIRST_COMPLETED)
    finally:
        task.cancel()  # nothing once it is done
    if task.done():
        task.result()
        return True
    await asyncio.wait([task])
    if not task.cancelled():
        task.exception()  # what it ended with no longer matters
    return False


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=args.log_level, stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    status = asyncio.run(run(args))
    # The loop's handlers are gone: a late SIGTERM or Ctrl-C while the interpreter winds
    # down must not turn a clean exit into a signal death or a traceback.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    return status


if __name__ == "__main__":
    sys.exit(main())
