"""Import cost of tavix_bindings, measured with the interpreter's own -X importtime:
its own cost (with `logging` already loaded, as in any real runtime), its cost
including the `logging` import it performs, and the anchor of a stdlib module of
similar weight measured in the same run.

    python bench/python/import_time.py [build/python]
"""

import os
import re
import statistics
import subprocess
import sys

ROUNDS = 15


def cost_us(module: str, path: str, preload: str = "", column: int = 2) -> int:
    env = dict(os.environ, PYTHONPATH=path)
    code = (f"import {preload}; " if preload else "") + f"import {module}"
    out = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", code],
        capture_output=True, text=True, env=env, check=True,
    ).stderr
    # "import time: self [us] | cumulative | imported package"
    for line in out.splitlines():
        m = re.match(r"import time:\s+(\d+)\s+\|\s+(\d+)\s+\|\s+(\S+)$", line)
        if m and m.group(3) == module:
            return int(m.group(column))
    raise RuntimeError(f"{module} not in importtime output")


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/python")
    own = statistics.median(cost_us("tavix_bindings", path, preload="logging") for _ in range(ROUNDS))
    cold = statistics.median(cost_us("tavix_bindings", path) for _ in range(ROUNDS))
    anchor = statistics.median(cost_us("decimal", path) for _ in range(ROUNDS))
    print(f"tavix_bindings, logging already imported: median {own / 1000:.2f} ms over {ROUNDS} runs")
    print(f"tavix_bindings, including its import of logging: median {cold / 1000:.2f} ms")
    print(f"anchor 'decimal': median {anchor / 1000:.2f} ms")
    print(f"ratio own/anchor: {own / anchor:.2f}")


if __name__ == "__main__":
    main()
