"""Headless Chromium (Debian's package) driven over its DevTools protocol: open a page,
run a script in it, take a screenshot. Each browser lives in one thread of its own,
which can be moved into a network namespace first, so the browser and our connection to
it both see that namespace's 127.0.0.1."""

import asyncio
import base64
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time

import aiohttp
import pytest

from netns import entered

# Browser start-up on a loaded two-core machine.
LAUNCH_SECONDS = 60


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        if path := shutil.which(name):
            return path
    pytest.skip("headless Chromium is not installed (Debian package chromium)")


class Browser:
    def __init__(self, profile: pathlib.Path, namespace: str | None = None,
                 size=(1400, 1100)):
        self.profile = profile
        self.namespace = namespace
        self.size = size
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._process = None
        self._http = None
        self._ws = None
        self._next_id = 0
        self._thread.start()
        self._ready.wait()
        try:
            self._call(self._launch(), LAUNCH_SECONDS)
        except BaseException:
            self.close()  # a browser that never answered would otherwise run on
            raise

    # --- what a test calls -------------------------------------------------------

    def open(self, url: str, timeout: float = 20, lands_on: str | None = None) -> None:
        """Loads `url` and waits until the page at `lands_on` (where a redirect leads;
        `url` itself by default) has loaded."""
        self._call(self._open(url, timeout, lands_on or url), timeout + 5)

    def evaluate(self, expression: str, timeout: float = 20):
        """The value of a JavaScript expression (awaited if it is a promise)."""
        return self._call(self._evaluate(expression), timeout)

    def wait_for(self, expression: str, timeout: float = 30):
        """Evaluates `expression` until it is truthy; answers that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"page never satisfied {expression!r}")
            time.sleep(0.2)

    def screenshot(self, path: pathlib.Path) -> pathlib.Path:
        reply = self._call(self._send("Page.captureScreenshot", format="png",
                                      captureBeyondViewport=True), 30)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(base64.b64decode(reply["data"]))
        return path

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self._call(self._shutdown(), 10)
        if self._process is not None and self._process.poll() is None:
            self._process.kill()
            self._process.wait()
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- the browser's thread ----------------------------------------------------

    def _run(self):
        with entered(self.namespace) if self.namespace else contextlib.nullcontext():
            asyncio.set_event_loop(self._loop)
            self._loop.call_soon(self._ready.set)
            self._loop.run_forever()

    def _call(self, coroutine, timeout):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    async def _launch(self):
        self.profile.mkdir(parents=True, exist_ok=True)
        port_file = self.profile / "DevToolsActivePort"
        port_file.unlink(missing_ok=True)
        # Started from this thread, so it runs in our namespace.
        self._process = subprocess.Popen(
            [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--hide-scrollbars", f"--window-size={self.size[0]},{self.size[1]}",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=open(self.profile / "chromium.log", "wb"),
            # A sanitizer runtime preloaded for the tests' own interpreter is not for it.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        deadline = time.monotonic() + LAUNCH_SECONDS
        while not port_file.exists() or not port_file.read_text().strip():
            if self._process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("chromium did not start: "
                                   + (self.profile / "chromium.log").read_text(errors="replace")[-2000:])
            await asyncio.sleep(0.1)
        port = int(port_file.read_text().split()[0])
        self._http = aiohttp.ClientSession()
        async with self._http.get(f"http://127.0.0.1:{port}/json/list") as r:
            targets = await r.json(content_type=None)
        page = next(t for t in targets if t["type"] == "page")
        self._ws = await self._http.ws_connect(page["webSocketDebuggerUrl"], max_msg_size=0)
        await self._send("Page.enable")
        await self._send("Runtime.enable")

    async def _send(self, method, **params):
        self._next_id += 1
        ident = self._next_id
        await self._ws.send_json({"id": ident, "method": method, "params": params})
        while True:
            message = await self._ws.receive_json()
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]

    async def _evaluate(self, expression):
        reply = await self._send("Runtime.evaluate", expression=expression,
                                 awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in reply:
            raise RuntimeError(f"{expression!r} threw: {reply['exceptionDetails']}")
        return reply["result"].get("value")

    async def _open(self, url, timeout, lands_on):
        await self._send("Page.navigate", url=url)
        deadline = time.monotonic() + timeout
        loaded = f"location.href === {json.dumps(lands_on)} && document.readyState === 'complete'"
        while not await self._evaluate(loaded):
            if time.monotonic() > deadline:
                raise AssertionError(f"{url} did not load")
            await asyncio.sleep(0.1)

    async def _shutdown(self):
        if self._ws is not None:
            with contextlib.suppress(Exception):
                await self._send("Browser.close")
            await self._ws.close()
        if self._http is not None:
            await self._http.close()
