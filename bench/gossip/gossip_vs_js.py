#!/usr/bin/env python3
"""The older two-pair form of gossip_compare.py: our nodes against js-libp2p only."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gossip_compare import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] + ["--stacks", "tavix,js"]))
