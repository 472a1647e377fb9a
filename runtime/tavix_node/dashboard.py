"""The local dashboard: the page, its live state stream, the publish form's endpoint,
/node_id (the desktop app's readiness probe) and /metrics.

Any local account can reach 127.0.0.1, so the node's state, its publish endpoint and
/metrics answer only to holders of the run's access token: a random secret written,
owner-only, beside the node key. Scripts send it as "Authorization: Bearer <token>".
A browser gets it once, in the link the desktop app opens (a one-time code, since a
command line is visible to every account) or the one tavix-node prints on its
terminal, and keeps it as a same-site cookie; the address bar drops it at once. The
page itself, its assets and /node_id stay open.

It listens on loopback only, but any web page the user opens can still aim requests
at it, so everything that changes something or streams state checks where the request
comes from: the Host header must name this dashboard (a rebound DNS name does not) and
a browser's Origin, when sent, must be the dashboard's own. Bodies are small and
bounded; every refusal is a 4xx with a short JSON reason and changes nothing.
"""

from __future__ import annotations

import asyncio
import hmac
import importlib.resources
import json
import logging
import os
import pathlib
import secrets
import time
from collections.abc import Callable, Iterable

from aiohttp import web
from prometheus_client import CollectorRegistry

from . import metrics
from .node import Node, NodeStopped, PublishRefused
from .state import NodeState

HOST = "127.0.0.1"
DEFAULT_PORT = 52415

# The publish form sends a topic and a line of text; 64 KiB is plenty for that and is
# all a hostile local client can make us buffer per request.
MAX_BODY_BYTES = 64 * 1024
MAX_TOPIC_CHARS = 256
# Connections waiting to be accepted. Small on purpose: a page opens a handful, and
# when the process is out of descriptors asyncio's accept loop retries (and reports)
# once per queued connection.
LISTEN_BACKLOG = 16
# Connections held at once. A page needs a handful and scripts a few more; past it a new
# connection replaces the oldest one that never got a request through (see _CappedSite),
# so no local client can make the node hold more descriptors than this for the
# dashboard, nor keep others out with half-sent requests.
MAX_CONNECTIONS = 64
# Live streams open at once: each holds a socket and a task, and a page needs one.
MAX_LIVE_CLIENTS = 32
# A burst of events becomes one update per interval: the page never needs more, and a
# busy topic must not turn into a busy browser.
LIVE_MIN_INTERVAL_SECONDS = 0.5
# A comment line this often lets a vanished client be noticed and proxies keep quiet.
LIVE_KEEPALIVE_SECONDS = 15.0
# A live view whose client has not taken an update by then is dropped, so clients that
# never read cannot hold the slots (or our buffers) for good.
LIVE_WRITE_SECONDS = 10.0

# The run's access token, beside the node key; replaced at every start.
TOKEN_FILE_NAME = "dashboard.token"
# One-time sign-in codes (for links handed to a browser on a command line): short-lived,
# and only a few outstanding at once.
LOGIN_CODE_SECONDS = 60.0
MAX_LOGIN_CODES = 16

PUBLISH_STATUS = {
    "no_peers": 409,      # nobody subscribes to the topic (yet)
    "data_plane_off": 409,
    "too_large": 413,
    "queues_full": 503,   # every peer is too slow right now: try again
    "other": 502,
}

log = logging.getLogger("tavix.node.dashboard")

STATE_KEY = web.AppKey("state", NodeState)
NODE_KEY = web.AppKey("node", Node)
NOTIFIER_KEY: web.AppKey[ChangeNotifier] = web.AppKey("notifier")
METRICS_KEY = web.AppKey("metrics", CollectorRegistry)

# The page: plain files shipped in the package, no build step.
ASSETS = {
    "index.html": "text/html",
    "app.js": "text/javascript",
    "style.css": "text/css",
}


class ChangeNotifier:
    """Wakes every live stream when the state changes; a stream that is busy sending
    simply sees the newest version next time (nothing queues up per client)."""

    def __init__(self, state: NodeState):
        self._state = state
        self._event = asyncio.Event()
        self._encoded: tuple[int, bytes] | None = None
        self.closing = False
        self.clients = 0

    def encoded(self) -> tuple[int, bytes]:
        """The state as one server-sent event, encoded once per version for all pages."""
        if self._encoded is None or self._encoded[0] != self._state.version:
            payload = json.dumps(self._state.snapshot(), separators=(",", ":"))
            self._encoded = (self._state.version, f"event: state\ndata: {payload}\n\n".encode())
        return self._encoded

    def notify(self) -> None:
        self._event.set()
        self._event = asyncio.Event()

    async def wait(self, timeout: float) -> None:
        try:
            await asyncio.wait_for(self._event.wait(), timeout)
        except TimeoutError:
            pass

    def close(self) -> None:
        self.closing = True
        self.notify()


def error(status: int, message: str, **headers) -> web.Response:
    return web.json_response({"error": message}, status=status, headers=headers)


class Access:
    """The run's access token and the one-time codes that stand for it."""

    def __init__(self, port: int, token: str | None = None, clock=time.monotonic):
        self.token = token or secrets.token_urlsafe(32)
        # Cookies are shared by every port of a host: the name keeps ours apart.
        self.cookie = f"tavix_dashboard_{port}"
        self._clock = clock
        self._codes: dict[str, float] = {}

    def is_token(self, candidate: str | None) -> bool:
        return candidate is not None and hmac.compare_digest(candidate.encode(), self.token.encode())

    def allows(self, request: web.Request) -> bool:
        header = request.headers.get("Authorization", "")
        if header.startswith("Bearer ") and self.is_token(header[len("Bearer "):].strip()):
            return True
        return self.is_token(request.cookies.get(self.cookie))

    def new_code(self) -> str:
        self._expire()
        if len(self._codes) >= MAX_LOGIN_CODES:
            self._codes.pop(next(iter(self._codes)))  # the oldest
        code = secrets.token_urlsafe(24)
        self._codes[code] = self._clock() + LOGIN_CODE_SECONDS
        return code

    def redeem(self, code: str) -> bool:
        self._expire()
        for known in list(self._codes):
            if hmac.compare_digest(known.encode(), code.encode()):
                del self._codes[known]
                return True
        return False

    def _expire(self) -> None:
        now = self._clock()
        for code in [c for c, until in self._codes.items() if until <= now]:
            del self._codes[code]


def write_token_file(directory: pathlib.Path, token: str) -> pathlib.Path:
    """Puts the token beside the node key, readable by the owner only from its first
    byte, replacing the last run's in one step."""
    path = directory / TOKEN_FILE_NAME
    tmp = directory / f".{TOKEN_FILE_NAME}.{os.getpid()}.tmp"
    tmp.unlink(missing_ok=True)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        try:
            os.write(fd, token.encode() + b"\n")
        finally:
            os.close(fd)
        os.replace(tmp, path)
    finally:
        tmp.unlink(missing_ok=True)
    return path


def allowed_origins(port: int) -> set[str]:
    return {f"http://{HOST}:{port}", f"http://localhost:{port}"}


def allowed_hosts(port: int) -> set[str]:
    hosts = {f"{HOST}:{port}", f"localhost:{port}"}
    if port == 80:
        hosts |= {HOST, "localhost"}
    return hosts


def needs_token(path: str) -> bool:
    return path.startswith("/api/") or path == "/metrics"


def make_app(node: Node, state: NodeState, port: int, access: Access | None = None,
             served: ServedConnections | None = None) -> web.Application:
    hosts = allowed_hosts(port)
    served = served if served is not None else ServedConnections()
    origins = allowed_origins(port)
    access = access or Access(port)

    @web.middleware
    async def guard(request: web.Request, handler):
        served.mark(request.protocol)  # a whole request came through on this connection
        host = request.headers.get("Host", "").lower()
        if host not in hosts:
            return error(403, "this dashboard answers only to its own address")
        if needs_token(request.path) and not access.allows(request):
            return error(401, "this needs the dashboard's access token: open the dashboard from "
                              "the Tavix menu or with the link tavix-node printed at start",
                         **{"WWW-Authenticate": 'Bearer realm="tavix"'})
        try:
            response = await handler(request)
        except web.HTTPException as e:
            if e.status < 400:
                raise
            headers = {"Allow": e.headers["Allow"]} if "Allow" in e.headers else {}
            response = error(e.status, e.reason, **headers)
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("X-Frame-Options", "DENY")
        response.headers.setdefault("Referrer-Policy", "no-referrer")
        response.headers.setdefault(
            "Content-Security-Policy",
            "default-src 'self'; frame-ancestors 'none'; form-action 'self'")
        response.headers.setdefault("Cache-Control", "no-store")
        return response

    def foreign(request: web.Request) -> web.Response | None:
        """A browser request from another page, or None when it is our own (or not
        from a browser at all)."""
        origin = request.headers.get("Origin")
        if origin is not None and origin not in origins:
            return error(403, "requests from other origins are refused")
        if request.headers.get("Sec-Fetch-Site") == "cross-site":
            return error(403, "requests from other sites are refused")
        return None

    async def node_id(request: web.Request) -> web.Response:
        return web.Response(text=state.node_id)

    async def snapshot(request: web.Request) -> web.Response:
        if (refusal := foreign(request)) is not None:
            return refusal
        return web.json_response(state.snapshot())

    async def live(request: web.Request) -> web.StreamResponse:
        if (refusal := foreign(request)) is not None:
            return refusal
        notifier = request.app[NOTIFIER_KEY]
        if notifier.clients >= MAX_LIVE_CLIENTS:
            return error(503, "too many live views are open")
        notifier.clients += 1
        try:
            response = web.StreamResponse(headers={
                "Content-Type": "text/event-stream", "Cache-Control": "no-store"})
            await response.prepare(request)
            sent = None
            while not notifier.closing:
                if state.version != sent:
                    sent, event = notifier.encoded()
                    await asyncio.wait_for(response.write(event), LIVE_WRITE_SECONDS)
                    await asyncio.sleep(LIVE_MIN_INTERVAL_SECONDS)
                    continue
                await notifier.wait(LIVE_KEEPALIVE_SECONDS)
                if state.version == sent and not notifier.closing:
                    await asyncio.wait_for(response.write(b": keepalive\n\n"), LIVE_WRITE_SECONDS)
            await response.write_eof()
        except ConnectionResetError:
            pass  # the page went away
        except TimeoutError:
            log.debug("dropped a live view that took no update for %.0f s", LIVE_WRITE_SECONDS)
            if request.transport is not None:
                request.transport.close()
        finally:
            notifier.clients -= 1
        return response

    async def publish(request: web.Request) -> web.Response:
        if (refusal := foreign(request)) is not None:
            return refusal
        if request.content_type != "application/json":
            return error(415, "send the message as application/json")
        if request.content_length is not None and request.content_length > MAX_BODY_BYTES:
            return error(413, f"the body is limited to {MAX_BODY_BYTES} bytes")
        try:
            body = await request.json()
        except web.HTTPRequestEntityTooLarge:
            return error(413, f"the body is limited to {MAX_BODY_BYTES} bytes")
        except (ValueError, UnicodeDecodeError):
            return error(400, "the body is not valid JSON")
        if not isinstance(body, dict) or set(body) - {"topic", "message", "plane"}:
            return error(400, 'expected {"topic": ..., "message": ..., "plane": "control"|"data"}')
        topic, message, plane = body.get("topic"), body.get("message"), body.get("plane", "control")
        if not isinstance(topic, str) or not topic.strip() or len(topic) > MAX_TOPIC_CHARS:
            return error(400, f"topic must be a non-empty text of at most {MAX_TOPIC_CHARS} characters")
        if not isinstance(message, str):
            return error(400, "message must be a text")
        if plane not in ("control", "data"):
            return error(400, 'plane must be "control" or "data"')
        try:
            # JSON may spell lone surrogates, which no UTF-8 text can carry.
            topic.encode()
            data = message.encode()
        except UnicodeEncodeError:
            return error(400, "topic and message must be valid Unicode text")
        try:
            overlay = await node.publish(plane, topic, data)
        except PublishRefused as e:
            return error(PUBLISH_STATUS.get(e.kind, 502), str(e), **{"X-Tavix-Refusal": e.kind})
        except NodeStopped as e:
            return error(503, str(e))
        return web.json_response({"published": True, "overlay": overlay})

    async def metrics_page(request: web.Request) -> web.Response:
        body = metrics.render(request.app[METRICS_KEY])
        return web.Response(body=body, headers={"Content-Type": metrics.CONTENT_TYPE})

    async def page(request: web.Request) -> web.Response:
        token, code = request.query.get("token"), request.query.get("code")
        if token is None and code is None:
            return static_file("index.html")
        # A sign-in link: keep the token as a cookie and take it out of the address bar
        # (and the history) at once. A wrong or used one just leads to the page, which
        # then says what it needs.
        granted = (access.is_token(token) if token is not None else access.redeem(code or ""))
        response = web.HTTPSeeOther("/")
        if granted:
            response.set_cookie(access.cookie, access.token, httponly=True, samesite="Strict", path="/")
        raise response

    async def login(request: web.Request) -> web.Response:
        """A one-time sign-in link for a browser, for a client that holds the token."""
        if (refusal := foreign(request)) is not None:
            return refusal
        code = access.new_code()
        return web.json_response({"url": f"http://{HOST}:{port}/?code={code}",
                                  "expires_in": LOGIN_CODE_SECONDS})

    async def asset(request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if name not in ASSETS:
            raise web.HTTPNotFound()
        return static_file(name)

    async def on_shutdown(app: web.Application) -> None:
        app[NOTIFIER_KEY].close()

    app = web.Application(middlewares=[guard], client_max_size=MAX_BODY_BYTES)
    app[STATE_KEY] = state
    app[NODE_KEY] = node
    notifier = ChangeNotifier(state)
    app[NOTIFIER_KEY] = notifier
    app[METRICS_KEY] = metrics.registry_for(state)
    state.changed = notifier.notify
    app.on_shutdown.append(on_shutdown)
    app.router.add_get("/", page)
    app.router.add_get("/static/{name}", asset)
    app.router.add_get("/node_id", node_id)
    app.router.add_get("/metrics", metrics_page)
    app.router.add_get("/api/state", snapshot)
    app.router.add_get("/api/events", live)
    app.router.add_post("/api/publish", publish)
    app.router.add_post("/api/login", login)
    return app



def static_file(name: str) -> web.Response:
    data = importlib.resources.files(__package__).joinpath("static", name).read_bytes()
    return web.Response(body=data, content_type=ASSETS[name], charset="utf-8")


class _Refused(asyncio.Protocol):
    """What a connection past MAX_CONNECTIONS gets: closed at once, nothing read."""

    def connection_made(self, transport):
        transport.close()


class ServedConnections:
    """Which open dashboard connections have had a whole request come through (the
    handlers allow no weak references, so they are remembered by id and forgotten once
    closed)."""

    def __init__(self):
        self._ids: set[int] = set()
        self.open_connections: Callable[[], Iterable[object]] = lambda: []  # set by the site once it serves

    def mark(self, connection) -> None:
        self._ids.add(id(connection))
        if len(self._ids) > 2 * MAX_CONNECTIONS:
            self._ids &= {id(c) for c in self.open_connections()}

    def __contains__(self, connection) -> bool:
        return id(connection) in self._ids


class _CappedSite(web.TCPSite):
    """A TCP site that holds at most MAX_CONNECTIONS. At the cap, a new connection takes
    the place of the oldest one that has not got a request through yet (a half-sent
    request, or one sent nothing at all); when every connection is in use, the new one is
    closed instead. `served` holds the connections whose requests reached the app."""

    def __init__(self, *args, served: ServedConnections, **kwargs):
        super().__init__(*args, **kwargs)
        self._served = served

    async def start(self) -> None:
        await web.BaseSite.start(self)
        server = self._runner.server
        assert server is not None  # BaseSite.start refuses a runner that is not set up
        served = self._served
        served.open_connections = lambda: server.connections
        refused = [0]

        def protocol():
            connections = server.connections
            if len(connections) >= MAX_CONNECTIONS:
                idle = next((c.transport for c in connections if c not in served and c.transport is not None), None)
                if idle is None:
                    refused[0] += 1
                    if refused[0] == 1 or refused[0] % 1000 == 0:
                        log.warning("dashboard: %d connections refused so far, %d open and in use",
                                    refused[0], MAX_CONNECTIONS)
                    return _Refused()
                idle.close()  # the oldest that never got a request through
            return server()

        self._server = await asyncio.get_running_loop().create_server(
            protocol, self._host, self._port, backlog=LISTEN_BACKLOG, reuse_address=True)


class Dashboard:
    """The dashboard's server on 127.0.0.1:port."""

    # Live streams are told to end at shutdown; this bounds the wait for the rest.
    SHUTDOWN_SECONDS = 2.0

    def __init__(self, node: Node, state: NodeState, port: int = DEFAULT_PORT,
                 token_dir: pathlib.Path | None = None):
        self.access = Access(port)
        self._served = ServedConnections()
        self.app = make_app(node, state, port, self.access, self._served)
        self.port = port
        self.token_dir = token_dir
        self.token_path: pathlib.Path | None = None
        self._started = False
        self._runner = web.AppRunner(self.app, access_log=None,
                                     shutdown_timeout=self.SHUTDOWN_SECONDS)

    async def start(self) -> None:
        self._started = True
        await self._runner.setup()
        site = _CappedSite(self._runner, HOST, self.port, served=self._served)
        if self.token_dir is not None:
            # In place before the port answers: whoever sees the dashboard up finds it.
            self.token_path = write_token_file(self.token_dir, self.access.token)
        await site.start()
        if self.token_path is not None:
            log.info("dashboard on http://%s:%d (its access token is in %s)", HOST, self.port, self.token_path)
        else:
            log.info("dashboard on http://%s:%d", HOST, self.port)

    @property
    def open_connections(self) -> int:
        server = self._runner.server
        return len(server.connections) if server is not None else 0

    @property
    def link(self) -> str:
        """The page's address with the token: for the terminal of whoever started us."""
        return f"http://{HOST}:{self.port}/?token={self.access.token}"

    async def stop(self) -> None:
        if self._started:
            self._started = False
            if self.token_path is not None:
                # A stale token opens nothing, but there is no reason to leave it.
                self.token_path.unlink(missing_ok=True)
            await self._runner.cleanup()
