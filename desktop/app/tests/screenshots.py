#!/usr/bin/env python3
"""The tray app as a person sees it: first under Xvfb with no tray host at all, where
the panel must open by itself as an ordinary window; then with a real tray host
(trayer, which docks XEmbed icons), where the icon appears, a right-click shows its
menu, a real click opens the panel, and the panel is photographed in each phase, then
the settings window, in a light and a dark palette.

    screenshots.py --scene <ui_scene program> --out <folder>

Exits 77 (skipped) when Xvfb, trayer, xdotool, xwd or ImageMagick's convert is missing.
The pictures are test artifacts: they are written under --out and never committed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = ("Xvfb", "trayer", "xdotool", "xwd", "convert")


class Failure(Exception):
    pass


def wait_for(what, check, timeout=10.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise Failure(f"timed out waiting for {what}")


class Scene:
    """The ui_scene program, asked one line at a time."""

    def __init__(self, program, folder, env, dark):
        self.folder = folder
        args = [program, "--dir", folder] + (["--dark"] if dark else [])
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(folder, "scene.log"), "w"),
                                        env=env, text=True, bufsize=1)

    def ask(self, line):
        if self.process.poll() is not None:
            raise Failure(f"the scene exited with {self.process.returncode}")
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer:
            raise Failure(f"no answer to '{line}' (scene exit status {self.process.wait(5)})")
        return answer

    def state(self):
        words = self.ask("state").split()[1:]
        return dict(word.split("=", 1) for word in words)

    def rect(self, name):
        answer = self.ask(f"rect {name}").split()
        if answer[1] == "none":
            return None
        return tuple(int(v) for v in answer[1:5])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Desktop:
    def __init__(self, display, env):
        self.display = display
        self.env = env

    def run(self, *args, **kw):
        return subprocess.run(args, env=self.env, check=True, capture_output=True, **kw)

    def click(self, x, y):
        self.run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def click_widget(self, scene, name):
        rect = wait_for(f"{name} on screen", lambda: scene.rect(name), 5)
        x, y, w, h = rect
        self.click(x + w // 2, y + h // 2)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "20", text)

    def key(self, key):
        self.run("xdotool", "key", key)

    def shot(self, path, rect=None, margin=12):
        raw = self.run("xwd", "-root", "-silent").stdout
        args = ["convert", "xwd:-"]
        if rect:
            x, y, w, h = rect
            x, y = max(0, x - margin), max(0, y - margin)
            args += ["-crop", f"{w + 2 * margin}x{h + 2 * margin}+{x}+{y}", "+repage"]
        subprocess.run(args + [path], input=raw, env=self.env, check=True)


def photograph(scene, desk, out, prefix, log):
    def expect(what, check, timeout=10.0):
        wait_for(what, check, timeout)
        log(f"{prefix}: {what}")

    def panel_shot(name):
        time.sleep(0.4)  # let a pulse or a repaint settle
        desk.shot(os.path.join(out, f"{prefix}panel-{name}.png"), scene.rect("menuBarPanel"))

    def docked():
        # Visible, sized and moved into the tray host (it starts at the screen's corner).
        t = scene.ask("tray").split()
        return t if t[1] == "1" and int(t[4]) > 0 and int(t[2]) + int(t[3]) > 0 else None

    tray = wait_for("the tray icon", docked, 15)
    x, y, w, h = (int(v) for v in tray[2:6])
    log(f"{prefix}: tray icon docked at {x},{y} {w}x{h}, label '{' '.join(tray[6:])}'")
    def menu_shown():
        m = scene.ask("menu").split()
        return tuple(int(v) for v in m[2:6]) if m[1] == "1" else None

    desk.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3")
    menu = wait_for("the icon's menu", menu_shown, 5)
    log(f"{prefix}: a right-click on the icon shows its menu at {menu}")
    time.sleep(0.3)
    mx, my, mw, mh = menu
    left, top = min(mx, x), min(my, y)
    right, bottom = max(mx + mw, x + w), max(my + mh, y + h)
    desk.shot(os.path.join(out, f"{prefix}tray-menu.png"), (left, top, right - left, bottom - top))
    desk.key("Escape")
    wait_for("the menu to close", lambda: not menu_shown(), 5)

    desk.click(x + w // 2, y + h // 2)
    expect("a click on the icon opens the panel", lambda: scene.state()["panel"] == "1", 5)
    desk.shot(os.path.join(out, f"{prefix}desktop-with-panel.png"))
    panel_shot("stopped")

    desk.click(640, 600)
    expect("a click elsewhere closes it", lambda: scene.state()["panel"] == "0", 5)

    def reopen():
        if scene.state()["panel"] == "0":
            desk.click(x + w // 2, y + h // 2)
            wait_for("the panel", lambda: scene.state()["panel"] == "1", 5)

    reopen()
    scene.ask("dashboard 503")
    desk.click_widget(scene, "startButton")
    expect("Start shows Starting", lambda: scene.state()["phase"] == "Starting", 5)
    panel_shot("starting")

    scene.ask("dashboard 204")
    expect("the answering dashboard shows Ready", lambda: scene.state()["phase"] == "Ready", 10)
    panel_shot("ready")

    with open(os.path.join(scene.folder, "term-mode"), "w") as f:
        f.write("slow\n")
    desk.click_widget(scene, "stopButton")
    expect("Stop shows Stopping", lambda: scene.state()["phase"] == "Stopping", 5)
    panel_shot("stopping")
    expect("the runtime stops", lambda: scene.state()["phase"] == "Ready" and scene.state()["owns"] == "0", 10)

    # A runtime that ignores SIGTERM: the stop times out and asks for attention.
    scene.ask("dashboard 503")
    expect("Stopped once the dashboard is gone", lambda: scene.state()["phase"] == "Stopped", 5)
    with open(os.path.join(scene.folder, "term-mode"), "w") as f:
        f.write("ignore\n")
    reopen()
    desk.click_widget(scene, "startButton")
    expect("Starting again", lambda: scene.state()["owns"] == "1", 5)
    time.sleep(0.5)  # the script sets its trap
    desk.click_widget(scene, "stopButton")
    expect("a stop that times out shows Needs attention",
           lambda: scene.state()["phase"] == "Needs_attention", 8)
    panel_shot("needs-attention")
    with open(os.path.join(scene.folder, "term-mode"), "w") as f:
        f.write("exit\n")
    desk.click_widget(scene, "stopButton")
    expect("Stop retried from the failure ends it", lambda: scene.state()["phase"] == "Stopped", 8)

    scene.ask("manifest 9.1.0 3")
    desk.click_widget(scene, "updateRow")
    expect("a newer release shows its download row", lambda: scene.state()["update"] == "9.1.0", 10)
    panel_shot("update-available")
    label = " ".join(scene.ask("tray").split()[6:])
    if label != "Tavix: update 9.1.0 available":
        raise Failure(f"tray label is '{label}'")
    log(f"{prefix}: tray label '{label}'")

    desk.click_widget(scene, "settingsRow")
    expect("the settings row opens the settings window", lambda: scene.state()["settings"] == "1", 5)
    time.sleep(0.4)
    desk.shot(os.path.join(out, f"{prefix}settings.png"), scene.rect("namespaceSettingsWindow"))
    desk.click_widget(scene, "namespaceField")
    desk.key("ctrl+a")
    desk.type("team b")
    desk.click_widget(scene, "saveButton")
    time.sleep(0.5)
    desk.shot(os.path.join(out, f"{prefix}settings-error.png"), scene.rect("namespaceSettingsWindow"))


def start_xvfb(log, first=90, last=160):
    """Xvfb on the first display number with no server; another test run may take the
    same number at the same moment, so a start that loses the race tries the next one."""
    for number in range(first, last):
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        errors = tempfile.TemporaryFile()
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stderr=errors)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and xvfb.poll() is None:
            if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                return xvfb, f":{number}"
            time.sleep(0.05)
        errors.seek(0)
        said = errors.read().decode(errors="replace").strip().replace("\n", " | ")
        log(f"Xvfb :{number} did not start: {said[-600:]}")
        xvfb.kill()
        xvfb.wait()
    raise SystemExit("Xvfb would not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scene", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    missing = [tool for tool in TOOLS if not shutil.which(tool)]
    if missing:
        print(f"skipped: missing {' '.join(missing)}")
        return 77
    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        if old.endswith(".png"):
            os.remove(os.path.join(args.out, old))

    lines = []

    def log(text):
        lines.append(text)
        print(text, flush=True)

    xvfb, display = start_xvfb(log)
    helpers = [xvfb]
    status = 1
    try:
        with tempfile.TemporaryDirectory(prefix="tavix-shots-") as home:
            env = dict(os.environ)
            env.pop("WAYLAND_DISPLAY", None)
            env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home,
                       XDG_RUNTIME_DIR=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_STATE_HOME=os.path.join(home, "state"), XDG_DATA_HOME=os.path.join(home, "data"))
            # No session bus: QSystemTrayIcon finds no StatusNotifierItem watcher and
            # docks into trayer over XEmbed, as on a desktop without one.
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            os.chmod(home, 0o700)
            desk = Desktop(display, env)

            def server_answers():
                if xvfb.poll() is not None:
                    raise Failure(f"Xvfb {display} exited with {xvfb.returncode}")
                return subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                                      capture_output=True).returncode == 0

            wait_for(f"the X server on {display}", server_answers, 10)

            # No tray host yet: the panel has to come up by itself, as a window.
            folder = os.path.join(home, "no-tray")
            os.makedirs(folder)
            scene = Scene(args.scene, folder, env, False)
            try:
                wait_for("the panel window at launch without a tray host",
                         lambda: scene.state()["panel"] == "1" and scene.state()["window"] == "1", 10)
                log("no tray host: the panel opened as a window at launch")
                time.sleep(0.5)
                desk.shot(os.path.join(args.out, "no-tray-desktop.png"))
                desk.shot(os.path.join(args.out, "no-tray-panel-window.png"), scene.rect("menuBarPanel"))
            finally:
                scene.close()

            trayer = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                 "--tint", "0x2b2b2e", "--transparent", "true", "--alpha", "0", "--SetDockType", "true"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            helpers.append(trayer)
            for dark in (False, True):
                folder = os.path.join(home, "dark" if dark else "light")
                os.makedirs(folder)
                scene = Scene(args.scene, folder, env, dark)
                try:
                    photograph(scene, desk, args.out, "dark-" if dark else "", log)
                except Exception:
                    scene.close()
                    with open(os.path.join(folder, "scene.log")) as f:
                        log("scene output:\n" + f.read())
                    raise
                finally:
                    scene.close()
            status = 0
    except (Failure, subprocess.CalledProcessError) as error:
        log(f"FAILED: {error}")
    finally:
        for helper in reversed(helpers):
            helper.terminate()
            try:
                helper.wait(5)
            except subprocess.TimeoutExpired:
                helper.kill()
    shots = sorted(name for name in os.listdir(args.out) if name.endswith(".png"))
    log(f"{len(shots)} screenshots in {args.out}: {' '.join(shots)}")
    return status


if __name__ == "__main__":
    sys.exit(main())
