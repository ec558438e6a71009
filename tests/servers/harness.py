"""A scripted, recording HTTP server for tests.

`ScriptedServer` runs hypercorn on a loopback port in a background thread:
plain HTTP/1.1, or HTTP/2 over TLS (offered by ALPN next to HTTP/1.1) with a
throwaway certificate authority from trustme. Every request is recorded
(method, raw path, raw query, headers, body, HTTP version, client address),
and replies come from a queue of scripted `Reply` values or from a handler
function, which may be a coroutine function so that it can wait.
"""
from __future__ import annotations

import asyncio
import collections
import inspect
import os
import signal
import socket
import sys
import tempfile
import threading
import weakref
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Iterable, Union

from hypercorn.asyncio import serve
from hypercorn.config import Config


@dataclass
class Recorded:
    method: str
    raw_path: str
    raw_query: str
    headers: list[tuple[str, str]]
    body: bytes
    http_version: str
    client: tuple[str, int]
    # The HTTP/2 stream the request came on (1: the connection's first), 0
    # over HTTP/1.1.
    stream: int = 0

    def header(self, name: str) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def header_all(self, name: str) -> list[str]:
        name = name.lower()
        return [v for k, v in self.headers if k == name]

    @property
    def target(self) -> str:
        return self.raw_path + ("?" + self.raw_query if self.raw_query else "")


def read_request_head(conn) -> bytes:
    """What a raw test server's socket `conn` receives up to the end of a
    request's head (a blank line), or up to the connection's end."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class ApiError(Exception):
    """An error a test server answers with: its code, message and HTTP
    status, which defaults to the status its server's table (`STATUS`, set
    by each server's subclass) gives the code, else 400."""

    STATUS: dict[str, int] = {}

    def __init__(self, code: str, message: str, status: int | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status if status is not None else self.STATUS.get(code, 400)


@dataclass
class Reply:
    status: int = 200
    body: Union[bytes, str, Iterable[bytes]] = b""
    headers: list[tuple[str, str]] = field(default_factory=list)
    # Seconds to wait before answering.
    delay: float = 0.0
    # Close the connection after sending the headers and this many body
    # bytes, without finishing the reply (a body that fails after 2xx).
    abort_after: int | None = None

    @staticmethod
    def json(obj, status: int = 200, headers=None) -> "Reply":
        import json

        return Reply(status, json.dumps(obj).encode(), [("content-type", "application/json")] + list(headers or []))


Handler = Callable[[Recorded], Union[Reply, Awaitable[Reply]]]


class _TlsFiles:
    """A throwaway CA and a server certificate for localhost and 127.0.0.1."""

    def __init__(self) -> None:
        import trustme

        self.dir = tempfile.TemporaryDirectory(prefix="sdk-tls-")
        ca = trustme.CA()
        cert = ca.issue_cert("localhost", "127.0.0.1", "::1")
        self.ca_file = os.path.join(self.dir.name, "ca.pem")
        self.cert_file = os.path.join(self.dir.name, "server.pem")
        self.key_file = os.path.join(self.dir.name, "server.key")
        ca.cert_pem.write_to_path(self.ca_file)
        cert.cert_chain_pems[0].write_to_path(self.cert_file)
        for extra in cert.cert_chain_pems[1:]:
            extra.write_to_path(self.cert_file, append=True)
        cert.private_key_pem.write_to_path(self.key_file)


class _ReplyServer:
    """What the scripted and the crafted-bytes servers share: their address,
    the CA file to trust over TLS, the queue of replies to send and the log
    of requests received. A subclass sets `tls`, `host`, `port`, `requests`,
    `replies`, `handler`, `_lock` and `_tls_files`."""

    @property
    def ca_file(self) -> str | None:
        return self._tls_files.ca_file if self._tls_files else None

    @property
    def url(self) -> str:
        scheme = "https" if self.tls else "http"
        host = "localhost" if self.tls else self.host
        return f"{scheme}://{host}:{self.port}/"

    def script(self, *replies) -> None:
        """Queue replies; each request takes the next one."""
        with self._lock:
            self.replies.extend(replies)

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self.replies.clear()
            self.handler = None

    def connections(self) -> int:
        """How many distinct client connections the recorded requests came over."""
        with self._lock:
            return len({r.client for r in self.requests})


# How long a stop lets a connection the server has begun to close (an idle
# one, closed at once by the stop) wait for the client's part of the close:
# over TLS the client's close_notify, which a client that holds the
# connection idle in its pool, reading nothing, never sends (the loop would
# otherwise wait 30 s for it, asyncio's default).
STOP_CLOSE_LINGER = 0.5


class _ServingLoop(asyncio.SelectorEventLoop):
    """An event loop that knows the connections its servers accepted (their
    transports), so that a stop can end those that would hold it up."""

    def __init__(self) -> None:
        super().__init__()
        self.connections: weakref.WeakSet = weakref.WeakSet()

    async def create_server(self, protocol_factory, *args, **kwargs):
        def make():
            protocol = protocol_factory()
            connection_made = protocol.connection_made

            def made(transport) -> None:
                self.connections.add(transport)
                connection_made(transport)

            protocol.connection_made = made
            return protocol

        return await super().create_server(make, *args, **kwargs)

    async def end_connections_after_stop(self, stopped: asyncio.Event, serving: asyncio.Future,
                                         grace: float) -> None:
        """Once `stopped` is set: ends (aborts) each connection that is
        closing but not closed STOP_CLOSE_LINGER after its close began, and
        every connection still open `grace` after the stop (hypercorn's own
        graceful timeout, within which requests under way may finish), until
        `serving` is over."""
        await stopped.wait()
        deadline = self.time() + grace
        closing_since: dict = {}
        while not serving.done():
            now = self.time()
            for transport in list(self.connections):
                if now >= deadline:
                    transport.abort()
                elif transport.is_closing():
                    if now - closing_since.setdefault(transport, now) >= STOP_CLOSE_LINGER:
                        transport.abort()
            await asyncio.wait({serving}, timeout=0.05)


class ScriptedServer(_ReplyServer):
    def __init__(self, tls: bool = False, host: str = "127.0.0.1", app=None, port: int = 0) -> None:
        self.tls = tls
        self.host = host
        # An ASGI application to serve in place of the scripted one (which
        # then neither records nor answers from the script).
        self.app = app
        self.requests: list[Recorded] = []
        self.replies: collections.deque[Reply] = collections.deque()
        self.handler: Handler | None = None
        self.default_reply = Reply(404, b'{"error_code":"NOT_FOUND","message":"no scripted reply"}')
        self._lock = threading.Lock()
        self._tls_files = _TlsFiles() if tls else None
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop: asyncio.Event | None = None
        # 0 picks a free port at start().
        self.port = port

    # -- life cycle ----------------------------------------------------------
    def start(self) -> "ScriptedServer":
        if not self.port:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((self.host, 0))
            self.port = sock.getsockname()[1]
            sock.close()
        ready = threading.Event()
        errors: list[BaseException] = []

        def run() -> None:
            loop = _ServingLoop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            self._stop = asyncio.Event()
            config = Config()
            config.bind = [f"{self.host}:{self.port}"]
            config.accesslog = None
            config.errorlog = None
            config.keep_alive_timeout = 30
            config.h2_max_concurrent_streams = 1000
            # A connection is never ended after a number of requests.
            # hypercorn's own limit (1,000) is unsound over HTTP/2: on the
            # request past it, it sends GOAWAY naming every stream it has
            # taken as processed, carries them out and answers none of them;
            # the connection stays open until it idles out, and its clients
            # then send those requests again.
            config.keep_alive_max_requests = sys.maxsize
            if self._tls_files:
                config.certfile = self._tls_files.cert_file
                config.keyfile = self._tls_files.key_file
                config.alpn_protocols = ["h2", "http/1.1"]
            else:
                config.alpn_protocols = ["http/1.1"]

            # start() goes on once the server's socket is bound, or its bind
            # failed: not sooner, or a port another listener holds would
            # pass for this server's (it answers the check below).
            bind_sockets = config.create_sockets

            def create_sockets():
                try:
                    return bind_sockets()
                except BaseException as e:
                    errors.append(e)
                    raise
                finally:
                    ready.set()

            config.create_sockets = create_sockets

            async def main() -> None:
                # A stop (SIGTERM for a standalone server) closes the idle
                # connections at once and lets requests under way finish
                # for a while; a connection that would hold it longer (a
                # client that keeps an idle one open over TLS) is ended.
                serving = asyncio.ensure_future(
                    serve(self.app or self._app, config, shutdown_trigger=self._stop.wait))
                ender = asyncio.ensure_future(
                    loop.end_connections_after_stop(self._stop, serving, config.graceful_timeout))
                try:
                    await serving
                finally:
                    ender.cancel()

            try:
                loop.run_until_complete(main())
            except BaseException as e:  # noqa: BLE001 - reported to start()
                if e not in errors:
                    errors.append(e)
                ready.set()
            finally:
                loop.close()

        self._thread = threading.Thread(target=run, name=f"server-{self.port}", daemon=True)
        self._thread.start()
        ready.wait(10)
        if errors:
            raise errors[0]
        # Wait until the port accepts connections.
        for _ in range(200):
            try:
                with socket.create_connection((self.host, self.port), timeout=0.2):
                    break
            except OSError:
                threading.Event().wait(0.02)
        return self

    def stop(self) -> None:
        if self._loop and self._stop:
            self._loop.call_soon_threadsafe(self._stop.set)
        if self._thread:
            self._thread.join(10)

    def __enter__(self) -> "ScriptedServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # -- the ASGI application -------------------------------------------------
    async def _app(self, scope, receive, send) -> None:
        if scope["type"] == "lifespan":
            await serve_lifespan(receive, send)
            return
        if scope["type"] != "http":
            return
        rec = await read_request(scope, receive)
        if rec is None:
            return
        with self._lock:
            self.requests.append(rec)
            handler = self.handler
            reply = None if handler else (self.replies.popleft() if self.replies else self.default_reply)
        if handler is not None:
            out = handler(rec)
            reply = await out if inspect.isawaitable(out) else out
        if reply.delay:
            await asyncio.sleep(reply.delay)
        await send_reply(reply, send)

    @staticmethod
    async def _send_reply(reply: Reply, send) -> None:
        await send_reply(reply, send)


# -- helpers shared by the ASGI applications of the local servers --------------
async def serve_lifespan(receive, send) -> None:
    """Answer an ASGI lifespan scope (start-up and shut-down)."""
    while True:
        msg = await receive()
        if msg["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif msg["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


async def read_request(scope, receive) -> Recorded | None:
    """Read one whole HTTP request of an ASGI scope as it arrived; None when
    the client went away before its body was complete."""
    body = bytearray()
    while True:
        msg = await receive()
        if msg["type"] == "http.request":
            body += msg.get("body", b"")
            if not msg.get("more_body"):
                break
        elif msg["type"] == "http.disconnect":
            return None
    return Recorded(
        method=scope["method"],
        raw_path=scope.get("raw_path", scope["path"].encode()).decode("latin-1").split("?", 1)[0],
        raw_query=scope.get("query_string", b"").decode("latin-1"),
        headers=[(k.decode("latin-1").lower(), v.decode("latin-1")) for k, v in scope["headers"]],
        body=bytes(body),
        http_version=scope.get("http_version", "1.1"),
        client=tuple(scope.get("client") or ("", 0)),
    )


async def send_reply(reply: Reply, send) -> None:
    """Send a `Reply` over ASGI, honouring its abort point."""
    headers = [(k.encode("latin-1"), v.encode("latin-1")) for k, v in reply.headers]
    if isinstance(reply.body, str):
        chunks: Iterable[bytes] = [reply.body.encode()]
    elif isinstance(reply.body, (bytes, bytearray)):
        chunks = [bytes(reply.body)]
    else:
        chunks = reply.body
    await send({"type": "http.response.start", "status": reply.status, "headers": headers})
    sent = 0
    for chunk in chunks:
        if reply.abort_after is not None and sent + len(chunk) > reply.abort_after:
            chunk = chunk[: reply.abort_after - sent]
            if chunk:
                await send({"type": "http.response.body", "body": chunk, "more_body": True})
            raise ConnectionAbortedError("scripted abort after partial body")
        await send({"type": "http.response.body", "body": chunk, "more_body": True})
        sent += len(chunk)
    if reply.abort_after is not None:
        raise ConnectionAbortedError("scripted abort after headers")
    await send({"type": "http.response.body", "body": b"", "more_body": False})


class HookedApp:
    """What the local REST servers' ASGI applications share in front of their
    own answers: the request log (`requests`), replies scripted for the next
    requests (`reply_next`, optionally only for one operation), holds that make
    requests wait for each other (`hold`), and the bearer token a server may
    require (`token`, checked by the subclass). Thread-safe: requests are
    handled on the server's loop, hooks are called from test threads.

    A subclass defines `answer(rec) -> Reply`, `operation_of(rec)` (the
    operation a request names, or None) and `operation_names()`, and resets
    its own state together with `_reset_hooks()` under `_lock`."""

    def __init__(self, prefix: str) -> None:
        if not prefix.startswith("/") or not prefix.endswith("/"):
            raise ValueError("prefix must start and end with '/'")
        self.prefix = prefix
        self._lock = threading.RLock()
        self._hold: dict | None = None

    def _reset_hooks(self) -> None:
        hold = self._hold
        if hold is not None and hold["event"] is not None:  # let held requests go
            hold["loop"].call_soon_threadsafe(hold["event"].set)
        self.requests: list[Recorded] = []
        self.token: str | None = None
        self._scripted: list[tuple[str | None, Reply]] = []
        self._hold = None
        self.hold_timeouts = 0

    def _check_op(self, op: str | None) -> None:
        if op is not None and op not in self.operation_names():
            raise ValueError(f"no operation {op!r}")

    def require_token(self, token: str | None) -> None:
        """Answer 401 UNAUTHENTICATED unless "authorization" is "Bearer <token>";
        None stops checking."""
        with self._lock:
            self.token = token

    def reply_next(self, *replies: Reply, op: str | None = None) -> None:
        """The next requests (to the operation `op` only, when given) get these
        replies, in order, whatever they ask."""
        self._check_op(op)
        with self._lock:
            self._scripted.extend((op, r) for r in replies)

    def hold(self, count: int = 2, timeout: float = 10.0) -> None:
        """Hold each of the next `count` requests until all `count` have arrived
        (with 2: the first waits for the second). A request held longer than
        `timeout` seconds goes on and counts in `hold_timeouts`."""
        with self._lock:
            self._hold = {"count": count, "arrived": 0, "event": None, "loop": None, "timeout": timeout}

    @property
    def hold_pending(self) -> bool:
        """Whether a hold is armed and not yet completed."""
        with self._lock:
            return self._hold is not None

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] == "lifespan":
            await serve_lifespan(receive, send)
            return
        if scope["type"] != "http":
            return
        rec = await read_request(scope, receive)
        if rec is None:
            return
        with self._lock:
            self.requests.append(rec)
            hold = self._hold
            event = None
            if hold is not None:
                hold["arrived"] += 1
                if hold["event"] is None:
                    hold["event"] = asyncio.Event()
                    hold["loop"] = asyncio.get_running_loop()
                event = hold["event"]
                if hold["arrived"] >= hold["count"]:
                    self._hold = None
                    event.set()
            scripted = self._take_scripted(rec)
        if event is not None and not event.is_set():
            try:
                await asyncio.wait_for(event.wait(), hold["timeout"])
            except asyncio.TimeoutError:
                with self._lock:
                    self.hold_timeouts += 1
                    if self._hold is hold:
                        self._hold = None
        if scripted is None:
            scripted = self.answer(rec)
        if scripted.delay:
            await asyncio.sleep(scripted.delay)
        await send_reply(scripted, send)

    def _take_scripted(self, rec: Recorded) -> Reply | None:
        if not self._scripted:
            return None
        op = self.operation_of(rec) if any(o is not None for o, _ in self._scripted) else None
        for i, (wanted, reply) in enumerate(self._scripted):
            if wanted is None or wanted == op:
                del self._scripted[i]
                return reply
        return None


def app_setting(path: str, allowed: tuple | None = None) -> property:
    """A server property that reads and writes one setting of its application
    (`path`: an attribute name, dotted to reach into the application, such as
    "service.page_size"); with `allowed`, any other value is a ValueError."""
    *owners, name = path.split(".")

    def owner(server):
        obj = server.app
        for part in owners:
            obj = getattr(obj, part)
        return obj

    def fset(server, value) -> None:
        if allowed is not None and value not in allowed:
            raise ValueError(f"{name} must be one of {allowed}")
        setattr(owner(server), name, value)

    return property(lambda server: getattr(owner(server), name), fset)


class AppServer:
    """One of the local API servers: its ASGI application (`app`, which has a
    `prefix`, a `_lock` and its `requests`) served through `ScriptedServer` on
    a loopback port, plain HTTP/1.1 or HTTP/2 over TLS (ALPN h2 and http/1.1)
    with a throwaway CA (`ca_file`). What the server itself does not have (the
    application's hooks and state) is the application's."""

    def __init__(self, app, tls: bool = False, port: int = 0, host: str = "127.0.0.1") -> None:
        self.app = app
        self.http = ScriptedServer(tls=tls, host=host, app=app, port=port)

    @property
    def url(self) -> str:
        """The API's base URL (ends in "/"; the operations' paths go below it)."""
        return self.http.url.rstrip("/") + self.app.prefix

    @property
    def ca_file(self) -> str | None:
        return self.http.ca_file

    @property
    def tls(self) -> bool:
        return self.http.tls

    @property
    def requests(self) -> list[Recorded]:
        with self.app._lock:
            return list(self.app.requests)

    def connections(self) -> int:
        """How many distinct client connections the logged requests came over."""
        return len({r.client for r in self.requests})

    def __getattr__(self, name: str):
        if name.startswith("_") or name in ("app", "http"):
            raise AttributeError(name)
        return getattr(self.app, name)

    def start(self):
        self.http.start()
        return self

    def stop(self) -> None:
        self.http.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


# Stop signals are held back (blocked) in the runner's thread, and in every
# thread it starts after, and taken by `wait_for_stop`: no handler runs in
# the middle of the runner's own code. (A handler that sets a
# threading.Event deadlocks when the signal lands while the main thread
# holds the event's lock inside Event.wait: a stop sent twice in a row, or
# once at the wrong moment, left the server running.)
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def hold_stop_signals() -> None:
    """Blocks SIGTERM and Ctrl-C in this thread and the threads it starts
    from now on; call it before starting the server's threads."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def wait_for_stop() -> None:
    """Returns once SIGTERM or Ctrl-C came (held since hold_stop_signals);
    any sent after it stay held and do nothing."""
    signal.sigwait(STOP_SIGNALS)


def run_standalone(label: str, port: int, make: Callable[[], AppServer]) -> int:
    """Serves `make()` until SIGTERM or Ctrl-C: first checks that the port is
    free (0: any), then prints "<label>: <base URL>" (and the CA file to trust
    over TLS) as the first lines, for scripts that start it."""
    if port:
        # Checked as the server listens: with SO_REUSEADDR (as hypercorn sets
        # it), so that the connections of a run just ended, left in TIME_WAIT
        # on the port for a minute, do not keep it from starting again; a
        # live listener on the port still makes bind or listen fail.
        probe = socket.socket()
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", port))
            probe.listen()
        except OSError as e:
            print(f"{label}: cannot listen on port {port}: {e.strerror}", file=sys.stderr)
            return 1
        finally:
            probe.close()
    # Held before the first line is printed: a script may stop the server as
    # soon as it has read it.
    hold_stop_signals()
    server = make()
    server.start()
    print(f"{label}: {server.url}", flush=True)
    if server.ca_file:
        print(f"{label}: CA file {server.ca_file} (set SSL_CERT_FILE to it)", flush=True)
    try:
        wait_for_stop()
    finally:
        server.stop()
    return 0
