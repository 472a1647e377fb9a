"""A stock Zenoh router: eclipse-zenoh (the Zenoh version the data plane pins) opened in
router mode from the configuration file named on the command line, as an operator would
run zenohd with it. Zenoh logs to standard output, so that goes to standard error and the
one line "ready", once the router is open, to the original standard output. Runs until
its standard input closes or it is signalled. Run it only inside a network namespace the
test made."""

import os
import sys

import zenoh


def main() -> int:
    ready = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    zenoh.init_log_from_env_or("warn")
    config = zenoh.Config.from_file(sys.argv[1])
    session = zenoh.open(config)
    print("ready", file=ready, flush=True)
    sys.stdin.read()  # SIGTERM or SIGKILL end it sooner, as they would end zenohd
    session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
