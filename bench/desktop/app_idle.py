#!/usr/bin/env python3
"""What the tray app costs a desktop: start-up time until its icon is docked in a real
tray, then resident memory and CPU time while it sits idle with both watches running
(the dashboard probe every 2 s after the panel was opened once, and the update check).

    app_idle.py --app build/desktop/app/tavix-desktop [--seconds 600] [--starts 5]

Runs under Xvfb with trayer as the tray host, inside a network namespace of its own
(loopback only, made with unshare), where a small dashboard answers /node_id on
127.0.0.1:52415 and the release server cannot be reached. Prints the figures and their
ratio to the targets (40 MB resident, 1 s of CPU per hour); it checks nothing.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_RSS_MB = 40.0
TARGET_CPU_S_PER_HOUR = 1.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Runs inside the namespace: loopback up, the idle dashboard, then the app.
INSIDE = r"""
ip link set lo up
python3 -c '
import http.server
hits = 0
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global hits
        hits += 1
        open("'"$HOME"'/hits", "w").write(str(hits))
        self.send_response(200); self.send_header("Content-Length", "7"); self.end_headers()
        self.wfile.write(b"node-id")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", 52415), H).serve_forever()' &
exec "$APP"
"""


def free_display():
    for number in range(120, 200):
        if not os.path.exists(f"/tmp/.X{number}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            return number
    raise SystemExit("no free display number")


def docked_icon(env):
    """The app's tray window once trayer has taken it in: (x, y, w, h) or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '("tavix-desktop" "tavix-desktop")' in line:
            m = re.search(r"(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)", line)
            if m:
                w, h, x, y = map(int, m.groups())
                if w > 1 and h > 1 and (x, y) != (0, 0):
                    return x, y, w, h
    return None


def app_pid(process):
    """The namespace's shell execs the app, so the app keeps the pid we started."""
    for _ in range(100):
        with open(f"/proc/{process.pid}/comm") as f:
            if f.read().startswith("tavix-desktop"):
                return process.pid
        time.sleep(0.05)
    raise SystemExit("the app did not start")


def rss_kib(pid, field="Rss:"):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def probes(home):
    try:
        with open(os.path.join(home, "hits")) as f:
            return int(f.read() or 0)
    except FileNotFoundError:
        return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def start_app(app, env):
    started = time.monotonic()
    # A session of its own, so the app and its dashboard end together by group id.
    process = subprocess.Popen(["unshare", "--net", "sh", "-c", INSIDE], env=dict(env, APP=app),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    while time.monotonic() - started < 20:
        icon = docked_icon(env)
        if icon:
            return process, time.monotonic() - started, icon
        time.sleep(0.005)
    process.kill()
    raise SystemExit("the icon never docked")


def stop(process):
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "unshare"):
        if not shutil.which(tool):
            raise SystemExit(f"missing {tool}")

    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            stderr=subprocess.DEVNULL)
    helpers = [xvfb]
    try:
        while not os.path.exists(f"/tmp/.X11-unix/X{display}"):
            time.sleep(0.05)
        home = tempfile.mkdtemp(prefix="tavix-bench-")
        env = dict(os.environ, DISPLAY=f":{display}", QT_QPA_PLATFORM="xcb", HOME=home, XDG_RUNTIME_DIR=home,
                   XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state", XDG_DATA_HOME=f"{home}/data")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.chmod(home, 0o700)
        helpers.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
             "--SetDockType", "true"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)

        times = []
        for _ in range(args.starts):
            process, seconds, _ = start_app(args.app, env)
            times.append(seconds)
            stop(process)
            time.sleep(0.5)

        process, _, (x, y, w, h) = start_app(args.app, env)
        pid = app_pid(process)
        # Open the panel once (that starts the dashboard watch), then close it.
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], env=env)
        time.sleep(1)
        subprocess.run(["xdotool", "mousemove", "600", "600", "click", "1"], env=env)
        time.sleep(5)  # first probes and the update attempt settle
        rss_start, cpu_start, probes_start = rss_kib(pid), cpu_seconds(pid), probes(home)
        samples = []
        begun = time.monotonic()
        while time.monotonic() - begun < args.seconds:
            time.sleep(min(10, args.seconds))
            samples.append(rss_kib(pid))
        elapsed = time.monotonic() - begun
        cpu = cpu_seconds(pid) - cpu_start
        pss = rss_kib(pid, "Pss:")
        answered = probes(home) - probes_start
        stop(process)

        per_hour = cpu * 3600 / elapsed
        peak_mb = max(samples) / 1024
        print(f"tray app idle bench: {elapsed:.0f} s with the dashboard watch and the update check on")
        print(f"  start-up to icon docked: median {statistics.median(times) * 1000:.0f} ms "
              f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}, {len(times)} starts)")
        print(f"  resident memory: {rss_start / 1024:.1f} MB after start-up, {samples[-1] / 1024:.1f} MB at end, "
              f"peak {peak_mb:.1f} MB; {peak_mb / TARGET_RSS_MB:.2f} x the {TARGET_RSS_MB:.0f} MB target")
        print(f"  proportional set size at end: {pss / 1024:.1f} MB (shared library pages split with other processes)")
        print(f"  dashboard probes answered while measured: {answered} (one per {elapsed / max(answered, 1):.1f} s)")
        print(f"  CPU time: {cpu:.2f} s in {elapsed:.0f} s = {per_hour:.2f} s per hour; "
              f"{per_hour / TARGET_CPU_S_PER_HOUR:.2f} x the {TARGET_CPU_S_PER_HOUR:.0f} s/hour target")
    finally:
        for helper in reversed(helpers):
            helper.terminate()
            helper.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
