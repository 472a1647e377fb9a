"""`tavix-node`: run a Tavix node until SIGTERM or SIGINT.

With no arguments (as the desktop app starts it) the node keeps its key in
$XDG_STATE_HOME/tavix, listens on every IPv4 interface on a port the system picks, finds
its peers by mDNS and serves the dashboard on http://127.0.0.1:52415.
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
from .dashboard import DEFAULT_PORT, Dashboard
from .node import Node, NodeStopped
from .state import NodeState

log = logging.getLogger("tavix.node")

# Topics every node joins unless told otherwise: the default overlay's test topic (the
# dashboard's form publishes there) and the two dedicated overlays.
DEFAULT_TOPICS = ("tavix-test", "election_messages", "telemetry")
DEFAULT_DATA_TOPIC = "tavix/test"


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="tavix-node", description="Run a Tavix node.")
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
    if args.dashboard_port == 0:
        parser.error("--dashboard-port must name a port: the desktop app and the page find it there")
    return args


async def run(args: argparse.Namespace) -> int:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    key_path = (args.state_dir or identity.state_dir()) / identity.KEY_FILE_NAME
    try:
        keypair = identity.load_or_create(key_path)
    except (OSError, identity.IdentityError) as e:
        log.error("cannot load the node key: %s", e)
        return 1
    state = NodeState(keypair.to_node_id())
    log.info("node id %s", state.node_id)
    # The namespace admits a node to its cluster: say whether it is set, never what it is.
    log.info("cluster namespace %s",
             "set" if os.environ.get("TAVIX_LIBP2P_NAMESPACE") is not None else "not set")

    try:
        handle = tavix_bindings.NetworkingHandle(keypair, args.bootstrap, args.listen_port)
    except RuntimeError as e:
        log.error("cannot start the control plane: %s", e or "the listening socket was refused")
        return 1
    del keypair
    data_plane = None
    data_topics = args.data_topics or [DEFAULT_DATA_TOPIC]
    if args.data_plane:
        try:
            # Blocks until the session is open; nothing else runs yet.
            data_plane = tavix_bindings.ZenohHandle(
                listen_endpoints=args.data_listen or ["tls/0.0.0.0:0"], multicast_scouting=True)
        except RuntimeError as e:
            log.error("cannot open the data plane: %s", e)
            return 1

    node = Node(handle, state, topics=args.topics or DEFAULT_TOPICS,
                data_plane=data_plane, data_topics=data_topics if data_plane else ())
    del handle, data_plane
    dashboard = Dashboard(node, state, args.dashboard_port)
    status = 0
    stopping = asyncio.ensure_future(stop.wait())
    try:
        # SIGTERM is honoured even while the node is still coming up.
        if not await first_or_stop(node.start(), stopping):
            return 0
        log.info("control plane listening on %s", ", ".join(state.listen_addresses) or "nothing")
        if state.data_plane is not None:
            log.info("data plane on %s, scouting on %s",
                     ", ".join(state.data_plane["locators"]), state.data_plane["scouting_address"])
        try:
            await dashboard.start()
        except OSError as e:
            log.error("cannot serve the dashboard on 127.0.0.1:%d: %s", args.dashboard_port, e)
            return 1
        # Returns only by raising: the control plane never ends by itself.
        await first_or_stop(node.wait_stopped(), stopping)
    except NodeStopped as e:
        log.error("%s", e)
        status = 1
    except Exception:
        log.exception("the node failed")
        status = 1
    finally:
        stopping.cancel()
        log.info("stopping")
        await dashboard.stop()
        await node.close()
        log.info("stopped")
    return status


async def first_or_stop(work, stopping: asyncio.Future) -> bool:
    """Runs `work` until it finishes (True; its exception propagates) or `stopping`
    completes first (False; `work` is cancelled)."""
    task = asyncio.ensure_future(work)
    await asyncio.wait([task, stopping], return_when=asyncio.FIRST_COMPLETED)
    if task.done():
        task.result()
        return True
    task.cancel()
    try:
        await task
    except (asyncio.CancelledError, Exception):
        pass
    return False


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    logging.basicConfig(level=args.log_level, stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
