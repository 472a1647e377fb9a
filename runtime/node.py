"""A minimal Tavix node: loads (or creates) the node identity and reports it.

The identity is the 32-byte Ed25519 secret, stored with owner-only permissions.
"""

import argparse
import logging
import os
import pathlib
import signal
import sys

import tavix_bindings


def state_dir() -> pathlib.Path:
    base = os.environ.get("XDG_STATE_HOME") or os.path.expanduser("~/.local/state")
    return pathlib.Path(base) / "tavix"


def load_identity(path: pathlib.Path) -> tavix_bindings.Keypair:
    if path.exists():
        return tavix_bindings.Keypair.from_bytes(path.read_bytes())
    path.parent.mkdir(parents=True, exist_ok=True)
    keypair = tavix_bindings.Keypair.generate()
    # Create with 0600 from the start: the secret never sits in a readable file.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(keypair.to_bytes())
    return keypair


def main() -> int:
    parser = argparse.ArgumentParser(description="Run a Tavix node.")
    parser.add_argument("--identity", type=pathlib.Path, default=state_dir() / "identity.key",
                        help="identity key file (32 bytes; created if missing)")
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(levelname)s %(message)s")
    log = logging.getLogger("tavix.node")

    try:
        keypair = load_identity(args.identity)
    except (OSError, RuntimeError) as e:
        log.error("cannot load identity from %s: %s", args.identity, e)
        return 1
    namespace = os.environ.get("TAVIX_LIBP2P_NAMESPACE")
    log.info("node id %s (identity %s)", keypair.to_node_id(), args.identity)
    # The namespace is what admits a node to the cluster: say whether it is set, never what it is.
    log.info("cluster namespace: %s", "not set" if namespace is None else "set")
    log.info("running; press Ctrl-C to stop")
    signal.sigwait({signal.SIGINT, signal.SIGTERM}) if hasattr(signal, "sigwait") else signal.pause()
    log.info("stopped")
    return 0


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    sys.exit(main())
