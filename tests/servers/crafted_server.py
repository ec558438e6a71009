"""A server that answers with exactly the bytes a test scripts, over HTTP/1.1
and HTTP/2.

`CraftedServer` runs a small asyncio server on a loopback port in a
background thread: plain HTTP/1.1 (HTTP/2 with prior knowledge too), or TLS
with ALPN h2 and http/1.1 and a throwaway certificate authority from trustme.
The HTTP/1.1 side is written by hand and the HTTP/2 side runs on the `h2`
state machine, so a reply controls what libraries would not let through: the
header list as given (any bytes in values), the body's pieces (one write, or
one or more DATA frames, each), the framing (content-length, a length that
lies, chunked, or close-delimited), HTTP trailers, and breaking off before
the head or after a number of body bytes (the connection closed, or the
HTTP/2 stream reset with a chosen error code). On HTTP/2 the frames of a
reply go out in one write as far as flow control and pauses allow, as a
server's would for a short reply: a client reads a head, its body and a reset
all at once.

Every request is recorded whole (`Recorded` of the harness). Replies come from
a queue of `Crafted` values (`script`), a handler, or the default 404.

    with CraftedServer(tls=True) as server:
        server.script(Crafted.stream(wire.envelope(chunk), wire.end_stream()))
        ... the client calls server.url ...
        server.requests[0].body
"""
from __future__ import annotations

import asyncio
import collections
import contextlib
import inspect
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Awaitable, Callable, Iterable, Sequence, Union

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import h2.stream
import hyperframe.frame

from tests.servers import connect_wire as wire
from tests.servers.harness import Recorded, _ReplyServer, _TlsFiles

HeaderValue = Union[str, bytes]


@dataclass
class Crafted:
    """One reply, byte for byte.

    headers: sent in this order as given (names and values are str or bytes);
      nothing is added except the HTTP/1.1 framing header below.
    body: bytes, or a sequence of pieces; each piece is one write (HTTP/1.1,
      one chunk when chunked) or one or more DATA frames (HTTP/2: one frame
      unless flow control or the frame size splits it; an empty piece is an
      empty DATA frame).
    trailers: HTTP trailers; on HTTP/1.1 they make the framing chunked.
    framing (HTTP/1.1): "length" adds content-length (the body's length, or
      `content_length` when set: a length that lies), "chunked" adds
      transfer-encoding: chunked, "close" adds connection: close and ends the
      body by closing; "none" adds nothing. Default: "chunked" with trailers,
      else "length". On HTTP/2 only `content_length`, when set, adds a header.
    cut_after: send only this many body bytes, then break off: HTTP/1.1 closes
      the connection (over TLS with close_notify first, the TCP side then
      waiting as below), or with cut="close" drops it (over TLS without
      close_notify); HTTP/2 resets the stream with `cut_code` (cut="reset";
      default INTERNAL_ERROR), drops the connection (cut="close"), or ends its
      TLS session with close_notify and leaves the TCP connection open
      (cut="close_notify": for the server's `tls_linger` seconds, reading and
      dropping what the client still sends, as a server that waits for the
      client's close_notify does; but see reset_after_close_notify).
      Either wire: cut="tcp_reset" drops the connection with a TCP reset
      after what was sent so far (over TLS without close_notify), `cut_delay`
      seconds later (what the client sends meanwhile is read and dropped).
      HTTP/2: cut="goaway" sends GOAWAY with last-stream-id 0 (the stream not
      processed) and `cut_code`, then ends the connection with a FIN;
      cut="fin" ends it with a FIN (without close_notify), what the client
      still sends read and dropped (cut="close" drops the connection, a TCP
      reset when the client's bytes wait unread).
      HTTP/1.1 with `answer_early`: a cut early reply ends the connection as
      cut="close" (a FIN) or "tcp_reset" say (any other cut: a FIN), then
      what the client still sends is read and dropped.
      The whole body without its end: `cut_after=len(body)`.
    cut_before_head: break off the same way before the headers.
    cut_in_head (HTTP/1.1): break off the same way inside the head: the status
      line and this many of its header lines (the framing header comes last),
      never the blank line that ends it; past the last line, every line.
    then_reset (HTTP/2): after the whole reply (its stream ended), reset the
      stream with this code in the same write, as a server that answered
      before the request's body came does (RST_STREAM with NO_ERROR).
    reset_delay (HTTP/2): then_reset's reset this many seconds after the
      reply rather than in its write.
    then_close_notify (HTTP/2): after the whole reply (its stream ended), end
      the connection's TLS session as cut="close_notify" does, TCP left open;
      `close_notify_delay` seconds later (the connection's other streams are
      answered meanwhile), else in the reply's own write. HTTP/1.1 over TLS:
      the whole reply and then the close_notify go out in one TCP segment,
      TCP left open (what the client sends later is recorded, never
      answered); the delay does not apply.
    head_break (HTTP/2): a header block that breaks off after its ":status"
      (the reply's status), written as raw frames (h2 sends neither of the
      last two): "closed" a HEADERS frame that announces the whole block but
      carries only the status, then the connection closed; "goaway" a HEADERS
      frame with the status and without END_HEADERS, then GOAWAY and the
      connection closed; "bad_index" a whole HEADERS frame whose status is
      followed by an HPACK index no table holds (the client's connection
      error); "long_string" the same with a literal field whose name claims
      a megabyte; "table_size" the same with a dynamic table size update past
      the client's table size, after the status. After these three the
      server keeps the connection open (the client ends it).
    open_trailers (HTTP/2): the trailers' HEADERS frame without END_STREAM,
      the stream's end (an empty DATA frame) this many seconds later.
    then_goaway (HTTP/2): after the whole reply (and its reset, if any; after
      a cut_after's reset too), in the same write, GOAWAY(NO_ERROR) with this last-stream-id (-1: the
      reply's own stream).
    then_end: after the whole reply (and what goes with it): "close" ends
      the connection with a FIN (over TLS without close_notify; what the
      client still sends is read and dropped), "tcp_reset" drops it with a
      TCP reset; "close_unread" (HTTP/1.1, answer_early): the reply sent,
      then a FIN, then the socket closed 0.2 s later without reading
      what the client still sends (its next writes meet a TCP reset), as a
      server that closes without draining the request's body does.
    delay: seconds before the headers; pause: seconds between body pieces.
    """

    status: int = 200
    headers: list[tuple[HeaderValue, HeaderValue]] = field(default_factory=list)
    body: Union[bytes, Sequence[bytes]] = b""
    trailers: list[tuple[HeaderValue, HeaderValue]] | None = None
    framing: str | None = None
    content_length: int | None = None
    cut_after: int | None = None
    cut: str = "reset"
    cut_code: int = h2.errors.ErrorCodes.INTERNAL_ERROR
    cut_delay: float = 0.0
    cut_before_head: bool = False
    cut_in_head: int | None = None
    then_reset: int | None = None
    reset_delay: float = 0.0
    then_close_notify: bool = False
    close_notify_delay: float = 0.0
    head_break: str | None = None
    open_trailers: float | None = None
    then_goaway: int | None = None
    then_end: str | None = None
    delay: float = 0.0
    pause: float = 0.0

    @property
    def pieces(self) -> list[bytes]:
        if isinstance(self.body, (bytes, bytearray, memoryview)):
            return [bytes(self.body)]
        return [bytes(p) for p in self.body]

    # -- Connect replies ----------------------------------------------------------
    @staticmethod
    def unary(message: bytes = b"", *, status: int = 200, content_type: HeaderValue | None = wire.UNARY_CONTENT_TYPE,
              encoding: HeaderValue | None = None, headers: Iterable = (), **kw) -> "Crafted":
        """A unary reply: `message` as the body (a sequence of pieces too), with
        content-type (None: no such header) and content-encoding when given."""
        h = _connect_headers("content-type", content_type, "content-encoding", encoding, headers)
        return Crafted(status=status, headers=h, body=message, **kw)

    @staticmethod
    def stream(*pieces: bytes, status: int = 200, content_type: HeaderValue | None = wire.STREAM_CONTENT_TYPE,
               encoding: HeaderValue | None = None, headers: Iterable = (), **kw) -> "Crafted":
        """A streaming reply: the pieces (envelopes, or any bytes) in order, with
        content-type and connect-content-encoding when given."""
        h = _connect_headers("content-type", content_type, "connect-content-encoding", encoding, headers)
        return Crafted(status=status, headers=h, body=list(pieces), **kw)

    @staticmethod
    def unary_error(code: str, message: str | None = None, *, status: int | None = None, **kw) -> "Crafted":
        """A Connect unary error: the code's HTTP status (or `status`) and the
        JSON error object."""
        body = wire.unary_error_body(code, message)
        return Crafted(status=status or wire.CODE_STATUS[code], headers=[("content-type", "application/json")],
                       body=body, **kw)


def _connect_headers(ct_name: str, ct, enc_name: str, enc, extra: Iterable) -> list:
    h = []
    if ct is not None:
        h.append((ct_name, ct))
    if enc is not None:
        h.append((enc_name, enc))
    h.extend(extra)
    return h


def _b(v: HeaderValue) -> bytes:
    return v if isinstance(v, bytes) else v.encode("latin-1")


Handler = Callable[[Recorded], Union[Crafted, Awaitable[Crafted]]]
_NOT_FOUND = Crafted(404, [("content-type", "text/plain")], b"no crafted reply")


class CraftedServer(_ReplyServer):
    def __init__(self, tls: bool = False, host: str = "127.0.0.1", port: int = 0, alpn: Sequence[str] = ("h2", "http/1.1"),
                 tls_linger: float = 30.0, tls_max: ssl.TLSVersion | None = None) -> None:
        self.tls = tls
        # The newest TLS version the server speaks (None: the newest it can).
        self.tls_max = tls_max
        # How long a TLS connection ended with close_notify keeps its TCP side
        # open, waiting for the client's close_notify (asyncio's default).
        self.tls_linger = tls_linger
        self.host = host
        self.port = port
        self.alpn = list(alpn)
        self.requests: list[Recorded] = []
        self.replies: collections.deque[Crafted] = collections.deque()
        self.handler: Handler | None = None
        self.default_reply = _NOT_FOUND
        # Each request is answered as soon as its headers come, while its body
        # may still be on its way, as a server that refuses a body early
        # answers. HTTP/2: what came of the body is recorded, the rest is read
        # and dropped. HTTP/1.1: a request with a body is recorded without
        # it; after the reply the body is read and dropped (after a then_end,
        # what the client still sends, up to its end).
        self.answer_early = False
        # HTTP/2: the request bodies' flow-control windows are never opened
        # again (what came is recorded; the rest waits in the client).
        self.hold_window = False
        # HTTP/2: each reply, its reset and its GOAWAY (and anything the
        # server had queued for the client, e.g. a SETTINGS ACK) go out in
        # ONE write, so one TLS record (asyncio's TLS transport makes a record
        # of each write): a reply is written as the read that ended its
        # request is handled, together with what that read queued.
        self.one_write = False
        # HTTP/2: what a connection's replies write in one turn of the
        # server's loop goes out in one write, at the turn's end: replies
        # that come due together reach the client together, as a server
        # that answers a batch at once sends them.
        self.replies_together = False
        # HTTP/2: the server's SETTINGS go out only once the client's came,
        # together with their ACK (and with one_write, with the first reply).
        self.late_settings = False
        # HTTP/2 over TLS: a session the server ends with close_notify
        # (Crafted.cut="close_notify", then_close_notify) ends as asyncio's
        # TLS transport ends it, with a TCP reset as soon as the client sends
        # anything but its own close_notify; else the TCP side stays open and
        # what the client sends is read and dropped.
        self.reset_after_close_notify = False
        # HTTP/2: the SETTINGS_MAX_CONCURRENT_STREAMS the server announces
        # (and holds the client to), h2's 100 unless set.
        self.max_concurrent_streams = 100
        # HTTP/2: a stream past that limit is refused (RST_STREAM with
        # REFUSED_STREAM) and the connection goes on, as nginx does; else h2
        # ends the whole connection over it.
        self.refuse_past_limit = False
        # HTTP/2: what each connection saw, in the order they came
        # (`H2Seen`: its streams refused, and whether the client had
        # acknowledged another connection's SETTINGS before it came).
        self.h2_seen: list[H2Seen] = []
        # HTTP/2: how long each connection writes nothing after its TLS
        # handshake (its SETTINGS come first then); what the client sends
        # meanwhile waits unread.
        self.settings_delay = 0.0
        # HTTP/2, with settings_delay: each connection reads what the client
        # sends during that delay (its requests are taken, and answered once
        # the SETTINGS went out: `H2Seen.before_settings` counts them), and
        # ends the delay early once this many requests came on it.
        self.settings_after_requests: int | None = None
        # HTTP/2: the connections (counted from 1 in the order they came, as
        # `h2_seen`) that never write a byte, not even their SETTINGS, as a
        # stuck backend behind a TLS front end: what the client sends is read
        # and dropped until it ends them or `end_silent` does.
        self.silent: set[int] = set()
        # HTTP/2: after this many requests on a connection, it announces
        # SETTINGS_MAX_CONCURRENT_STREAMS 0 in a second SETTINGS frame (the
        # streams it carries are still answered; a stream past 0 once the
        # client acknowledged is refused or ends the connection as above).
        self.zero_streams_after: int | None = None
        # HTTP/2: how every connection after the first ends once its
        # SETTINGS went out, having served nothing: "goaway" (a GOAWAY with
        # last stream 0, every stream refused; what the client sends then is
        # read and dropped) or "tcp_reset" (a TCP reset as soon as the
        # client's first bytes came). None: they serve as the first does.
        self.later_connections_fail: str | None = None
        # The connections (counted from 1 as `h2_seen`) that fail so; empty:
        # every one after the first.
        self.failing_connections: set[int] = set()
        # HTTP/2: how every connection moves its SETTINGS_MAX_CONCURRENT_STREAMS
        # after its first SETTINGS (`LimitMove`s, in order, each once the one
        # before it was made): a server that lowers and raises its limit on
        # its live connections. `most_live`: the most HTTP/2 connections the
        # client had open at once, as each came (one whose end reached the
        # kernel not counted, however late the server's loop reads it).
        self.limit_moves: list[LimitMove] = []
        # HTTP/2: the same on the server's own schedule: each move counts the
        # server's requests in all and its seconds from the move before it,
        # and goes to every connection open then and is the first SETTINGS
        # of those that come later.
        self.server_limit_moves: list[LimitMove] = []
        # HTTP/2: the connections (counted from 1 as `h2_seen`) that say a
        # graceful GOAWAY as their `goaway_after`th request is read: NO_ERROR,
        # the last stream id that request's, written ahead of anything else
        # that read queued. The streams up to it are answered; each stream
        # past it is refused (RST_STREAM REFUSED_STREAM, as the client takes
        # the streams a GOAWAY left out). The connection stays open until
        # the client ends it, as a server that serves N requests a
        # connection does.
        self.goaway_after: int | None = None
        self.goaway_connections: set[int] = {1}
        # HTTP/2, with goaway_after: how long after that request the GOAWAY
        # is written. The streams past it that come meanwhile are refused as
        # they come, as the GOAWAY leaves them: a client that sends a burst
        # in several writes has then sent it all, whatever it read between.
        self.goaway_delay = 0.0
        # HTTP/2: once, for the whole server, the first stream that comes
        # while its connection carries this many is refused (RST_STREAM
        # REFUSED_STREAM), the connection going on; never again after it.
        # `refused_once`: (when, how many connections the server had seen
        # then), once that refusal was made.
        self.refuse_one_at: int | None = None
        self.refused_once: tuple[float, int] | None = None
        self.most_live = 0
        self._requests_in_all = 0
        self._request_came: asyncio.Event | None = None
        self._mover: asyncio.Task | None = None
        self._settings_acked = False
        self._lock = threading.Lock()
        self._tls_files = _TlsFiles() if tls else None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.AbstractServer | None = None
        self._writers: set[asyncio.StreamWriter] = set()
        # The HTTP/2 connections open now, and the connections whose sessions
        # close_notify_all ended.
        self._h2: set["_H2"] = set()
        self._tls_ended: set[asyncio.StreamWriter] = set()

    # -- life cycle --------------------------------------------------------------------
    def start(self) -> "CraftedServer":
        ready = threading.Event()
        errors: list[BaseException] = []
        ctx = None
        if self._tls_files:
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(self._tls_files.cert_file, self._tls_files.key_file)
            ctx.set_alpn_protocols(self.alpn)
            if self.tls_max is not None:
                ctx.maximum_version = self.tls_max

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                self._server = loop.run_until_complete(
                    asyncio.start_server(self._serve, self.host, self.port, ssl=ctx, limit=1 << 20,
                                         ssl_shutdown_timeout=self.tls_linger if ctx else None))
                self.port = self._server.sockets[0].getsockname()[1]
            except BaseException as e:  # noqa: BLE001 - reported to start()
                errors.append(e)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name=f"crafted-{self.port}", daemon=True)
        self._thread.start()
        ready.wait(10)
        if errors:
            raise errors[0]
        return self

    def stop(self) -> None:
        loop = self._loop
        if loop is None:
            return

        async def shutdown() -> None:
            if self._server:
                self._server.close()
            for w in list(self._writers):
                w.transport.abort()
            await asyncio.sleep(0.01)
            for t in asyncio.all_tasks():
                if t is not asyncio.current_task():
                    t.cancel()
            loop.stop()

        loop.call_soon_threadsafe(lambda: loop.create_task(shutdown()))
        if self._thread:
            self._thread.join(10)

    def __enter__(self) -> "CraftedServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def reset(self) -> None:
        super().reset()
        self.answer_early = False
        self.hold_window = False
        self.one_write = False
        self.replies_together = False
        self.late_settings = False
        self.reset_after_close_notify = False
        self.max_concurrent_streams = 100
        self.refuse_past_limit = False
        self.h2_seen = []
        self.settings_delay = 0.0
        self.settings_after_requests = None
        self.silent = set()
        self.zero_streams_after = None
        self.later_connections_fail = None
        self.failing_connections = set()
        self.limit_moves = []
        self.server_limit_moves = []
        self.goaway_after = None
        self.goaway_connections = {1}
        self.goaway_delay = 0.0
        self.refuse_one_at = None
        self.refused_once = None
        self.most_live = 0
        self._requests_in_all = 0
        self._mover = None
        self._settings_acked = False

    def end_silent(self) -> int:
        """Ends the silent connections still open (see `silent`) with a TCP
        reset, as a front end gives up on its stuck backend; returns how
        many it ended."""

        async def end() -> int:
            quiet = [c for c in self._h2 if c.silent and not c.closed]
            for c in quiet:
                c.closed = True
                _drop(c.writer, "tcp_reset")
            return len(quiet)

        return asyncio.run_coroutine_threadsafe(end(), self._loop).result(10)

    def close_notify_all(self) -> int:
        """Ends the TLS session of every open connection with close_notify,
        its TCP side left open as `_H2.send_close_notify` leaves it (what comes
        later is read: a request is recorded, never answered), as a server
        ends its idle connections on its keep-alive timeout; returns how
        many it ended."""

        async def end() -> int:
            return self.end_sessions()

        return asyncio.run_coroutine_threadsafe(end(), self._loop).result(10)

    def end_sessions(self, last: tuple | None = None) -> int:
        """close_notify_all on the server's own thread (from a handler); the
        connection from the client address `last` ended after all the others
        (their close_notify already with the client as it reads this one's)."""
        for h2conn in self._h2:
            h2conn.closed = True
        ended = [w for w in self._writers if w not in self._tls_ended]
        ended.sort(key=lambda w: tuple((w.get_extra_info("peername") or ())[:2]) == last)
        for w in ended:
            self._tls_ended.add(w)
            _close_notify(w, self.tls_linger)
        return len(ended)

    def settle(self, turns: int = 20) -> None:
        """Lets the server's loop take in what has come to it so far: a few
        turns of the loop, each reading every connection with input waiting
        and running what that input woke (a request recorded)."""

        async def turn() -> None:
            for _ in range(turns):
                await asyncio.sleep(0)

        asyncio.run_coroutine_threadsafe(turn(), self._loop).result(10)

    def ping_all(self) -> int:
        """Sends a PING on every open HTTP/2 connection (as a server checks an
        idle connection); returns how many."""

        async def ping() -> int:
            live = [c for c in self._h2 if not c.closed]
            for c in live:
                c.conn.ping(b"idle?\0\0\0")
                c.flush()
            return len(live)

        return asyncio.run_coroutine_threadsafe(ping(), self._loop).result(10)

    def _h2_request_came(self) -> None:
        self._requests_in_all += 1
        if self._request_came is not None:
            self._request_came.set()
        if self.server_limit_moves and self._mover is None:
            self._request_came = asyncio.Event()
            self._mover = asyncio.get_running_loop().create_task(self._move_limits(list(self.server_limit_moves)))

    async def _move_limits(self, moves: list[LimitMove]) -> None:
        """server_limit_moves: each new limit to every open connection, in a
        SETTINGS frame of its own written at once, and to those that come
        later."""
        for move in moves:
            if move.after_requests is not None:
                while self._requests_in_all < move.after_requests:
                    self._request_came.clear()
                    await self._request_came.wait()
            if move.after_seconds:
                await asyncio.sleep(move.after_seconds)
            self.max_concurrent_streams = move.limit
            for c in list(self._h2):
                if not c.closed and not c.silent:
                    c.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: move.limit})
                    c.flush()
                    c.release()

    # -- requests -----------------------------------------------------------------------
    async def _reply_for(self, rec: Recorded) -> Crafted:
        with self._lock:
            self.requests.append(rec)
            handler = self.handler
            reply = None if handler else (self.replies.popleft() if self.replies else self.default_reply)
        if handler is not None:
            out = handler(rec)
            reply = await out if inspect.isawaitable(out) else out
        if reply.delay:
            await asyncio.sleep(reply.delay)
        return reply

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.add(writer)
        peer = writer.get_extra_info("peername") or ("", 0)
        try:
            sslobj = writer.get_extra_info("ssl_object")
            if sslobj is not None and sslobj.selected_alpn_protocol() == "h2":
                await _H2(self, reader, writer, tuple(peer[:2])).run()
                return
            if sslobj is None:
                first = await reader.readuntil(b"\r\n")
                if first == b"PRI * HTTP/2.0\r\n":
                    await _H2(self, reader, writer, tuple(peer[:2]), preface=first).run()
                    return
            else:
                first = b""
            await self._serve_h1(reader, writer, tuple(peer[:2]), first)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ssl.SSLError,
                asyncio.CancelledError):
            pass
        finally:
            self._writers.discard(writer)
            self._tls_ended.discard(writer)
            writer.transport.abort()

    # -- HTTP/1.1 --------------------------------------------------------------------------
    async def _serve_h1(self, reader, writer, peer, first: bytes) -> None:
        while True:
            line = first or await reader.readuntil(b"\r\n")
            first = b""
            if line == b"\r\n":
                continue
            head = await reader.readuntil(b"\r\n\r\n") if not line.endswith(b"\r\n\r\n") else b""
            method, target, _version = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
            headers = []
            for h in head.decode("latin-1").split("\r\n"):
                if h:
                    k, _, v = h.partition(":")
                    headers.append((k.strip().lower(), v.strip()))
            hmap = dict(headers)
            path, _, query = target.partition("?")
            chunked = "chunked" in hmap.get("transfer-encoding", "").lower()
            early = None
            if self.answer_early and (chunked or int(hmap.get("content-length", "0") or 0) > 0):
                early = await self._reply_for(Recorded(method, path, query, headers, b"", "1.1", peer))
                keep = await _write_h1(writer, early)
                if not keep and early.cut_after is not None and not early.then_end:
                    await _cut_early_h1(writer, reader, early)
                    return
                if early.then_end == "close_unread":
                    while writer.transport.get_write_buffer_size():
                        await asyncio.sleep(0.001)
                    writer.get_extra_info("socket").shutdown(socket.SHUT_WR)
                    await asyncio.sleep(0.2)  # (time for the client to read the reply, however busy)
                    return
                if early.then_end or not keep:
                    if early.then_end:
                        _drop(writer, early.then_end)
                    while await reader.read(1 << 16):
                        pass
                    return
            if hmap.get("expect", "").lower() == "100-continue" and early is None:
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            if chunked:
                body = bytearray()
                while True:
                    size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    if size == 0:
                        while await reader.readuntil(b"\r\n") != b"\r\n":
                            pass
                        break
                    body += await reader.readexactly(size)
                    await reader.readexactly(2)
            else:
                body = await reader.readexactly(int(hmap.get("content-length", "0")))
            if early is not None:
                continue  # answered: the body read and dropped
            rec = Recorded(method, path, query, headers, bytes(body), "1.1", peer)
            if writer in self._tls_ended:
                # Its session has ended (close_notify_all): recorded, dropped.
                with self._lock:
                    self.requests.append(rec)
                continue
            reply = await self._reply_for(rec)
            ends_tls = reply.then_close_notify and self.tls
            corked = ends_tls and _cork(writer, True)
            keep = await _write_h1(writer, reply)
            if ends_tls:
                # The reply and its close_notify in one segment, TCP left open.
                self._tls_ended.add(writer)
                _close_notify(writer, self.tls_linger)
                if corked:
                    _cork(writer, False)
                continue
            if reply.then_end:
                _drop(writer, reply.then_end)
                return
            if not keep and reply.cut == "tcp_reset" and reply.cut_after is not None:
                await _written(writer)
                await asyncio.sleep(reply.cut_delay)
                _drop(writer, "tcp_reset")
                return
            if not keep and reply.cut == "close" and (
                    reply.cut_before_head or reply.cut_in_head is not None or reply.cut_after is not None):
                # Dropped: over TLS no close_notify, the TCP connection closed
                # at once (by the finally's abort).
                return
            if not keep or hmap.get("connection", "").lower() == "close":
                # drain() only brings the buffer below its high-water mark: close
                # gracefully so the rest goes out before the finally's abort.
                writer.close()
                await writer.wait_closed()
                return


async def _write_h1(writer: asyncio.StreamWriter, reply: Crafted) -> bool:
    """Send one reply; False when the connection must not be used again."""
    if reply.cut_before_head:
        return False
    framing = reply.framing or ("chunked" if reply.trailers else "length")
    pieces = reply.pieces
    try:
        reason = HTTPStatus(reply.status).phrase
    except ValueError:
        reason = ""
    lines = [f"HTTP/1.1 {reply.status} {reason}\r\n".encode()]
    lines += [_b(k) + b": " + _b(v) + b"\r\n" for k, v in reply.headers]
    if framing == "length":
        n = reply.content_length if reply.content_length is not None else sum(map(len, pieces))
        lines.append(f"content-length: {n}\r\n".encode())
    elif framing == "chunked":
        lines.append(b"transfer-encoding: chunked\r\n")
    elif framing == "close":
        lines.append(b"connection: close\r\n")
    if reply.cut_in_head is not None:
        writer.write(b"".join(lines[:1 + reply.cut_in_head]))
        await writer.drain()
        return False
    writer.write(b"".join(lines) + b"\r\n")
    budget = reply.cut_after
    for i, piece in enumerate(pieces):
        if i and reply.pause:
            await writer.drain()
            await asyncio.sleep(reply.pause)
        if budget is not None and len(piece) >= budget:
            piece = piece[:budget]
            if piece:
                writer.write(f"{len(piece):x}\r\n".encode() + piece if framing == "chunked" else piece)
            await writer.drain()
            return False
        if budget is not None:
            budget -= len(piece)
        if framing == "chunked":
            if piece:
                writer.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
        else:
            writer.write(piece)
        await writer.drain()
    if budget is not None:
        await writer.drain()
        return False
    if framing == "chunked":
        tail = bytearray(b"0\r\n")
        for k, v in reply.trailers or []:
            tail += _b(k) + b": " + _b(v) + b"\r\n"
        writer.write(bytes(tail) + b"\r\n")
    await writer.drain()
    if framing in ("close", "none"):
        return False
    if framing == "length" and reply.content_length is not None and reply.content_length != sum(map(len, pieces)):
        return False
    return True


async def _written(writer: asyncio.StreamWriter) -> None:
    """Waits until the transport has handed all that was written to the
    kernel (a TCP reset after it then loses none of it on this side)."""
    await writer.drain()
    while writer.transport.get_write_buffer_size():
        await asyncio.sleep(0.001)


async def _cut_early_h1(writer: asyncio.StreamWriter, reader, reply: Crafted) -> None:
    """An early reply broken off (Crafted.cut_after with answer_early): the
    connection ended with a FIN or a TCP reset (reply.cut), then what the
    client still sends read and dropped."""
    await _written(writer)
    if reply.cut == "tcp_reset":
        try:
            await asyncio.wait_for(_read_to_end(reader), reply.cut_delay)
        except asyncio.TimeoutError:
            pass
        _drop(writer, "tcp_reset")
        return
    _drop(writer, "close")
    await _read_to_end(reader)


async def _read_to_end(reader) -> None:
    while await reader.read(1 << 16):
        pass


def _close_notify(writer: asyncio.StreamWriter, linger: float) -> bool:
    """Sends the connection's close_notify and leaves its TCP side open for
    `linger` seconds (what the client sends meanwhile is still read); False
    where asyncio's TLS transport does not let that be done."""
    proto = getattr(writer.transport, "_ssl_protocol", None)
    sslobj = getattr(proto, "_sslobj", None)
    if sslobj is None or not hasattr(proto, "_process_outgoing"):
        return False
    try:
        sslobj.unwrap()  # the close_notify; the client's may come later
    except ssl.SSLWantReadError:
        pass
    # The client's close_notify ends the session as its end, not as an error:
    # read in the same input as a request it sent after the server's
    # close_notify (a client that finds the end only as it reads for the
    # reply), asyncio would drop that request unrecorded.
    read = sslobj.read

    def read_to_end(*args):
        try:
            return read(*args)
        except ssl.SSLZeroReturnError:
            return b""

    sslobj.read = read_to_end
    proto._process_outgoing()
    transport = writer.transport

    def linger_over() -> None:
        try:
            transport.abort()
        except Exception:  # noqa: BLE001 - the connection has gone already
            pass

    asyncio.get_running_loop().call_later(linger, linger_over)
    return True


def _peer_open(writer: asyncio.StreamWriter) -> bool:
    """Whether the kernel has the connection established still: its peer has
    neither ended nor reset it (True where that cannot be told)."""
    sock = writer.get_extra_info("socket")
    if sock is None or not hasattr(socket, "TCP_INFO"):
        return True
    try:
        state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]
    except OSError:
        return False
    return state == 1  # TCP_ESTABLISHED


def _cork(writer: asyncio.StreamWriter, on: bool) -> bool:
    """Holds the connection's writes back (TCP_CORK) until uncorked, so that
    what is written meanwhile goes out in one TCP segment; False where that
    cannot be done."""
    sock = writer.get_extra_info("socket")
    if sock is None or not hasattr(socket, "TCP_CORK"):
        return False
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1 if on else 0)
    except OSError:
        return False
    return True


def _drop(writer: asyncio.StreamWriter, how: str) -> None:
    """Ends the connection at once (over TLS without close_notify): "close"
    with a FIN (what the client still sends is read and dropped, so its
    writes do not fail), "tcp_reset" with a TCP reset."""
    sock = writer.get_extra_info("socket")
    if how == "close" and sock is not None:
        sock.shutdown(socket.SHUT_WR)
        return
    if how == "tcp_reset" and sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif how != "close":
        raise ValueError(f"unknown then_end {how!r}")
    writer.transport.abort()


# -- HTTP/2 ---------------------------------------------------------------------------------
def _frame(kind: int, flags: int, stream: bytes, payload: bytes) -> bytes:
    """One HTTP/2 frame: its nine-byte header (stream: four bytes), then the payload."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream + payload


def _hpack_len(s: bytes) -> bytes:
    """An HPACK string's length prefix (no Huffman coding), for lengths under 127."""
    if len(s) >= 127:
        raise ValueError("header too long for this encoder")
    return bytes([len(s)])


def _hpack_status(status: int) -> bytes:
    """":status" in HPACK: the static table's entry for the common codes, else
    a literal with the static name (index 8) and not indexed."""
    static = {200: 8, 204: 9, 206: 10, 304: 11, 400: 12, 404: 13, 500: 14}
    if status in static:
        return bytes([0x80 | static[status]])
    v = str(status).encode()
    return b"\x08" + _hpack_len(v) + v


@dataclass
class LimitMove:
    """A connection announces SETTINGS_MAX_CONCURRENT_STREAMS `limit` in a
    SETTINGS frame of its own once it has seen `after_requests` requests in
    all, or `after_seconds` after the move before it (the first: after its
    first SETTINGS)."""
    limit: int
    after_requests: int | None = None
    after_seconds: float | None = None
    # Made as the request that reaches `after_requests` is read (the
    # SETTINGS frame goes out ahead of the refusals of that same read) and
    # held to from then on, before the client acknowledged it: the streams
    # past it in that read are refused. Only on a connection that refuses
    # past its limit (CraftedServer.refuse_past_limit), by requests.
    at_once: bool = False
    # With at_once: no SETTINGS frame at all, the limit only held to (a
    # server that allows fewer streams than it announced).
    quiet: bool = False


@dataclass
class H2Seen:
    """One HTTP/2 connection as the server saw it: the streams it refused
    or that ended it past its limit (`refused`), the most it had open at
    once, and whether the client had already acknowledged the SETTINGS of
    another connection as it came (`after_limit_known`)."""
    after_limit_known: bool
    refused: int = 0
    most_open: int = 0
    ended_over_limit: bool = False
    # When it came and when it ended (time.monotonic(); None: open).
    came: float = 0.0
    ended: float | None = None
    # The requests read before its SETTINGS went out
    # (CraftedServer.settings_after_requests).
    before_settings: int = 0
    # The streams it refused as past its GOAWAY (CraftedServer.goaway_after).
    past_goaway: int = 0


class _RefusingConnection(h2.connection.H2Connection):
    """An h2 connection that refuses a stream past its limit with
    RST_STREAM(REFUSED_STREAM), its header block decoded all the same (the
    HPACK state stays shared), and goes on."""

    seen: "H2Seen | None" = None
    # A limit held to before the client acknowledged it (LimitMove.at_once),
    # and what runs as each new stream is taken (it may set that limit).
    held_limit: int | None = None
    on_new_stream = None
    # Whether a stream past the limit is refused (CraftedServer.refuse_past_limit;
    # else h2 ends the connection over it), and what tells, as a new stream
    # comes while the connection carries `open` streams, whether that one
    # stream is refused all the same (CraftedServer.refuse_one_at).
    past_limit = True
    refuse_this = None

    def _receive_headers_frame(self, frame):
        if frame.stream_id not in self.streams and frame.stream_id > self.highest_inbound_stream_id:
            limit = self.local_settings.max_concurrent_streams
            if self.held_limit is not None:
                limit = self.held_limit
            over = self.past_limit and self.open_inbound_streams + 1 > limit
            if over or (self.refuse_this is not None and self.refuse_this(self.open_inbound_streams)):
                h2.connection._decode_headers(self.decoder, frame.data)
                self.highest_inbound_stream_id = frame.stream_id
                self._closed_streams[frame.stream_id] = h2.stream.StreamClosedBy.SEND_RST_STREAM
                rst = hyperframe.frame.RstStreamFrame(frame.stream_id)
                rst.error_code = h2.errors.ErrorCodes.REFUSED_STREAM
                if self.seen is not None:
                    self.seen.refused += 1
                return [rst], []
            taken = super()._receive_headers_frame(frame)
            if self.on_new_stream is not None:
                self.on_new_stream()
            return taken
        return super()._receive_headers_frame(frame)


class _H2:
    def __init__(self, server: CraftedServer, reader, writer, peer, preface: bytes = b"") -> None:
        self.server = server
        self.reader = reader
        self.writer = writer
        self.peer = peer
        self.preface = preface
        config = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                           validate_outbound_headers=False, normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.seen = H2Seen(after_limit_known=server._settings_acked, came=time.monotonic())
        server.h2_seen.append(self.seen)
        self.silent = len(server.h2_seen) in server.silent
        self.requests_seen = 0
        # Set as each request comes (LimitMove.after_requests waits on it).
        self.request_came = asyncio.Event()
        # CraftedServer.goaway_after: the last stream id of this connection's
        # GOAWAY, once said.
        self.goaway_at = server.goaway_after if len(server.h2_seen) in server.goaway_connections else None
        self.goaway_last: int | None = None
        if server.refuse_past_limit or server.refuse_one_at is not None:
            self.conn = _RefusingConnection(config=config)
            self.conn.seen = self.seen
            self.conn.past_limit = server.refuse_past_limit
            if server.refuse_one_at is not None:
                self.conn.refuse_this = self.refuse_once
            at_once = [m for m in server.limit_moves if m.at_once]
            if at_once:
                self.conn.on_new_stream = lambda: self.move_at_once(at_once)
                self.streams_taken = 0
        else:
            self.conn = h2.connection.H2Connection(config=config)
        # (Set before the connection's first SETTINGS, which announce them.)
        self.conn.local_settings = h2.settings.Settings(client=False, initial_values={
            h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: server.max_concurrent_streams,
            h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: self.conn.DEFAULT_MAX_HEADER_LIST_SIZE,
        })
        self.streams: dict[int, tuple[list, bytearray]] = {}
        self.window = asyncio.Event()
        self.tasks: set[asyncio.Task] = set()
        # Streams answered as their headers came (CraftedServer.answer_early).
        self.early: set[int] = set()
        self.closed = False
        # CraftedServer.one_write: what flush() and put() give is held here,
        # and written at once by release() (before any wait, and at a reply's
        # end).
        self.joining = server.one_write
        self.held = bytearray()
        # CraftedServer.replies_together: held as well, until the turn ends.
        self.together = server.replies_together
        self.turn_ends = False

    def refuse_once(self, carried: int) -> bool:
        """CraftedServer.refuse_one_at: whether the stream coming now, while
        this connection carries `carried`, is the one refused."""
        server = self.server
        if server.refused_once is not None or carried != server.refuse_one_at:
            return False
        server.refused_once = (time.monotonic(), len(server.h2_seen))
        return True

    def flush(self) -> None:
        self.put(self.conn.data_to_send())

    def put(self, data: bytes) -> None:
        """Raw bytes after what h2 has queued: written now, or held for the
        one write (CraftedServer.one_write)."""
        if self.joining or self.together:
            self.held += self.conn.data_to_send()
            self.held += data
            if self.together and not self.turn_ends:
                self.turn_ends = True
                asyncio.get_running_loop().call_soon(self.end_turn)
            return
        if data and not self.closed:
            self.writer.write(data)

    def release(self) -> None:
        """The held bytes (CraftedServer.one_write), in one write."""
        if self.together:
            return
        if self.held and not self.closed:
            self.writer.write(bytes(self.held))
        self.held.clear()

    def end_turn(self) -> None:
        """The turn's bytes (CraftedServer.replies_together), in one write."""
        self.turn_ends = False
        if self.held and not self.closed:
            self.writer.write(bytes(self.held))
        self.held.clear()

    async def drain(self) -> None:
        self.release()
        await self.writer.drain()

    async def run(self) -> None:
        self.server._h2.add(self)
        # (The connections the client still has open as this one comes: not
        # those whose end has reached the kernel and not yet this loop.)
        live = sum(1 for c in self.server._h2 if c is self or _peer_open(c.writer))
        with self.server._lock:
            self.server.most_live = max(self.server.most_live, live)
        self.conn.initiate_connection()
        # Room for large request bodies on the connection as a whole.
        self.conn.increment_flow_control_window(1 << 30)
        data = self.preface
        try:
            if self.silent:
                while await self.reader.read(1 << 16):
                    pass
                return
            if self.server.settings_delay and self.server.settings_after_requests is not None:
                data = await self.read_before_settings(data)
                if data is None:
                    return
            elif self.server.settings_delay:
                await asyncio.sleep(self.server.settings_delay)
            if not self.server.late_settings:
                self.flush()
                self.release()
            if any(not m.at_once for m in self.server.limit_moves):
                self.start_task(self.move_limit([m for m in self.server.limit_moves if not m.at_once]))
            failing = self.server.failing_connections
            if self.server.later_connections_fail and (
                    self.server.h2_seen.index(self.seen) + 1 in failing if failing
                    else self.seen is not self.server.h2_seen[0]):
                await self.fail(self.server.later_connections_fail, data)
                return
            while True:
                if not data:
                    data = await self.reader.read(1 << 16)
                    if not data:
                        return
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    if isinstance(e, h2.exceptions.TooManyStreamsError):
                        self.seen.ended_over_limit = True
                        self.seen.refused += 1
                    self.flush()
                    self.release()
                    return
                data = b""
                if self.server.late_settings and events and isinstance(events[0], h2.events.RemoteSettingsChanged):
                    # The client's SETTINGS, first in the read: the server's
                    # and their ACK go out at once, in a write of their own.
                    self.flush()
                    self.release()
                for ev in events:
                    self.on_event(ev)
                self.flush()
                if self.joining and self.tasks:
                    # The replies this read started queue their frames
                    # (up to their first wait) behind what it queued.
                    await asyncio.sleep(0)
                await self.drain()
        finally:
            self.closed = True
            self.seen.ended = time.monotonic()
            self.server._h2.discard(self)
            self.window.set()
            for t in self.tasks:
                t.cancel()

    async def read_before_settings(self, data: bytes) -> bytes | None:
        """CraftedServer.settings_after_requests: reads what the client sends
        until that many requests came or settings_delay passed, counting the
        requests (parsed by a connection of their own; the bytes are handed
        back to be read as usual once the SETTINGS went out). None: the
        client ended the connection."""
        count = h2.connection.H2Connection(config=h2.config.H2Configuration(
            client_side=False, header_encoding=None, validate_inbound_headers=False))
        count.initiate_connection()
        read = bytearray(data)
        until = asyncio.get_running_loop().time() + self.server.settings_delay
        with contextlib.suppress(h2.exceptions.ProtocolError):
            for ev in count.receive_data(bytes(read)):
                self.seen.before_settings += isinstance(ev, h2.events.RequestReceived)
        while self.seen.before_settings < self.server.settings_after_requests:
            left = until - asyncio.get_running_loop().time()
            if left <= 0:
                break
            try:
                more = await asyncio.wait_for(self.reader.read(1 << 16), left)
            except asyncio.TimeoutError:
                break
            if not more:
                return None
            read += more
            with contextlib.suppress(h2.exceptions.ProtocolError):
                for ev in count.receive_data(more):
                    self.seen.before_settings += isinstance(ev, h2.events.RequestReceived)
            count.clear_outbound_data_buffer()
        return bytes(read)

    async def fail(self, how: str, data: bytes) -> None:
        """Ends a connection that serves nothing (see
        CraftedServer.later_connections_fail)."""
        if how == "tcp_reset":
            if not data:
                await self.reader.read(1 << 16)
            _drop(self.writer, "tcp_reset")
            self.closed = True
            return
        if how != "goaway":
            raise ValueError(f"unknown later_connections_fail {how!r}")
        self.conn.close_connection(last_stream_id=0)
        self.flush()
        await self.drain()
        while await self.reader.read(1 << 16):
            pass

    def on_event(self, ev) -> None:
        if isinstance(ev, h2.events.SettingsAcknowledged):
            self.server._settings_acked = True
        if isinstance(ev, h2.events.RequestReceived):
            if self.goaway_last is not None and ev.stream_id > self.goaway_last:
                # Past this connection's GOAWAY: not processed (unless the
                # client has already reset it).
                self.seen.past_goaway += 1
                try:
                    self.conn.reset_stream(ev.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                except h2.exceptions.StreamClosedError:
                    pass
                return
            # A request that ends with its headers comes with a StreamEnded
            # event of its own too: answered there, once.
            self.streams[ev.stream_id] = (list(ev.headers), bytearray())
            self.seen.most_open = max(self.seen.most_open, self.conn.open_inbound_streams)
            self.requests_seen += 1
            if self.requests_seen == self.goaway_at:
                self.goaway_last = ev.stream_id
                goaway = _frame(7, 0, b"\0\0\0\0", ev.stream_id.to_bytes(4, "big") + b"\0\0\0\0")

                def say_goaway() -> None:
                    if not self.closed:
                        self.flush()
                        self.put(goaway)

                if self.server.goaway_delay:
                    asyncio.get_running_loop().call_later(self.server.goaway_delay, say_goaway)
                else:
                    say_goaway()
            if self.requests_seen == self.server.zero_streams_after:
                self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 0})
            self.request_came.set()
            self.server._h2_request_came()
            if self.server.answer_early and ev.stream_ended is None:
                self.early.add(ev.stream_id)
                self.start(ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            stream = self.streams.get(ev.stream_id)
            if stream is not None:
                stream[1].extend(ev.data)
            if self.server.hold_window:
                return
            try:
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            except h2.exceptions.StreamClosedError:
                pass
        elif isinstance(ev, h2.events.StreamEnded):
            if ev.stream_id not in self.early:
                self.start(ev.stream_id)
        elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window.set()
        elif isinstance(ev, h2.events.StreamReset):
            self.streams.pop(ev.stream_id, None)
            self.window.set()

    def start(self, sid: int) -> None:
        self.start_task(self.respond(sid))

    def start_task(self, coro) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def move_at_once(self, moves: list[LimitMove]) -> None:
        """LimitMove.at_once: as a new stream is taken (inside the read),
        each move its count of requests reaches is announced and held to."""
        self.streams_taken += 1
        for move in moves:
            if move.after_requests == self.streams_taken:
                if not move.quiet:
                    self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: move.limit})
                self.conn.held_limit = move.limit

    async def move_limit(self, moves: list[LimitMove]) -> None:
        """CraftedServer.limit_moves on this connection: each new limit in a
        SETTINGS frame of its own, written at once."""
        for move in moves:
            if move.after_requests is not None:
                while self.requests_seen < move.after_requests:
                    self.request_came.clear()
                    await self.request_came.wait()
            if move.after_seconds:
                await asyncio.sleep(move.after_seconds)
            if self.closed:
                return
            self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: move.limit})
            self.flush()
            self.release()

    async def respond(self, sid: int) -> None:
        if sid not in self.streams:
            return  # reset by the client before its reply began
        raw, body = self.streams[sid]
        headers = [(k.decode("latin-1").lower(), v.decode("latin-1")) for k, v in raw]
        pseudo = dict(h for h in headers if h[0].startswith(":"))
        path, _, query = pseudo.get(":path", "/").partition("?")
        rec = Recorded(pseudo.get(":method", ""), path, query, [h for h in headers if not h[0].startswith(":")],
                       bytes(body), "2", self.peer, sid)
        reply = await self.server._reply_for(rec)
        try:
            await self.send(sid, reply)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, ConnectionError):
            pass
        finally:
            self.release()
            self.streams.pop(sid, None)

    async def send(self, sid: int, reply: Crafted) -> None:
        """The reply's frames, written together as far as flow control and
        pauses allow (a client reads the head, the body and a reset at once)."""
        conn = self.conn
        if reply.then_close_notify and not reply.close_notify_delay:
            # The reply and the close_notify in one segment (end_tls uncorks).
            self.cork(True)
        if reply.cut_before_head:
            await self.cut(sid, reply)
            return
        if reply.head_break:
            await self.break_head(sid, reply)
            return
        headers = [(b":status", str(reply.status).encode())] + [(_b(k), _b(v)) for k, v in reply.headers]
        if reply.content_length is not None:
            headers.append((b"content-length", str(reply.content_length).encode()))
        pieces = [p for p in reply.pieces]
        if pieces == [b""]:
            pieces = []
        ends_with_headers = not pieces and not reply.trailers and reply.cut_after is None
        conn.send_headers(sid, headers, end_stream=ends_with_headers)
        if ends_with_headers:
            self.reset_after(sid, reply)
            self.flush()
            if await self.end_after(sid, reply):
                return
            if reply.then_close_notify:
                await self.end_tls(reply.close_notify_delay)
            return
        budget = reply.cut_after
        for i, piece in enumerate(pieces):
            if i and reply.pause:
                self.flush()
                await self.drain()
                await asyncio.sleep(reply.pause)
            cut = budget is not None and len(piece) >= budget
            if budget is not None:
                piece = piece[:budget]
                budget -= len(piece)
            last = i == len(pieces) - 1 and not reply.trailers and budget is None
            await self.send_data(sid, piece, end_stream=last)
            if cut:
                break
        if budget is not None:
            await self.cut(sid, reply)
            return
        if reply.trailers and reply.open_trailers is not None:
            block = conn.encoder.encode([(_b(k), _b(v)) for k, v in reply.trailers])
            self.flush()
            self.put(_frame(1, 0x4, sid.to_bytes(4, "big"), block))
            await self.drain()
            await asyncio.sleep(reply.open_trailers)
            if not self.closed:
                self.put(_frame(0, 0x1, sid.to_bytes(4, "big"), b""))
            return
        if reply.trailers:
            conn.send_headers(sid, [(_b(k), _b(v)) for k, v in reply.trailers], end_stream=True)
        elif not pieces:
            conn.end_stream(sid)
        self.reset_after(sid, reply)
        self.flush()
        if await self.end_after(sid, reply):
            return
        await self.drain()
        if reply.then_close_notify:
            await self.end_tls(reply.close_notify_delay)

    def reset_after(self, sid: int, reply: Crafted) -> None:
        """Crafted.then_reset: RST_STREAM queued after the ended reply; through
        h2 while the client still sends (so that h2 drops the rest of the
        request), else as a raw frame (h2 resets no stream both sides ended)."""
        if reply.then_reset is None:
            return
        if reply.reset_delay:
            async def later() -> None:
                await asyncio.sleep(reply.reset_delay)
                if not self.closed:
                    self.reset_after(sid, Crafted(then_reset=reply.then_reset))
                    self.flush()

            task = asyncio.get_running_loop().create_task(later())
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
            return
        try:
            self.conn.reset_stream(sid, reply.then_reset)
        except h2.exceptions.StreamClosedError:
            self.flush()
            if not self.closed:
                self.put(_frame(3, 0, sid.to_bytes(4, "big"), reply.then_reset.to_bytes(4, "big")))

    async def end_after(self, sid: int, reply: Crafted) -> bool:
        """Crafted.then_goaway and then_end after the whole reply, in its
        write; True when the connection was dropped."""
        if reply.then_goaway is not None:
            last = sid if reply.then_goaway < 0 else reply.then_goaway
            if not self.closed:
                self.put(_frame(7, 0, b"\0\0\0\0", last.to_bytes(4, "big") + b"\0\0\0\0"))
        if not reply.then_end:
            return False
        await self.drain()
        self.closed = True
        _drop(self.writer, reply.then_end)
        return True

    async def cut(self, sid: int, reply: Crafted) -> None:
        """Breaks the reply off: the stream reset with the reply's code (after
        what was sent so far, in the same write), the connection dropped, or
        its TLS session ended (its TCP side left open)."""
        if reply.cut == "close_notify":
            await self.end_tls()
            return
        if reply.cut == "close":
            self.flush()
            await self.drain()
            self.closed = True
            self.writer.transport.abort()
            return
        if reply.cut == "fin":
            self.flush()
            self.release()
            await _written(self.writer)
            self.closed = True
            _drop(self.writer, "close")
            return
        if reply.cut == "tcp_reset":
            self.flush()
            self.release()
            await _written(self.writer)
            self.closed = True
            await asyncio.sleep(reply.cut_delay)
            _drop(self.writer, "tcp_reset")
            return
        if reply.cut == "goaway":
            self.flush()
            self.put(_frame(7, 0, b"\0\0\0\0", b"\0\0\0\0" + int(reply.cut_code).to_bytes(4, "big")))
            self.release()
            await _written(self.writer)
            self.closed = True
            _drop(self.writer, "close")
            return
        self.conn.reset_stream(sid, reply.cut_code)
        self.flush()
        if await self.end_after(sid, reply):
            return
        await self.drain()

    async def break_head(self, sid: int, reply: Crafted) -> None:
        """The reply's header block broken off after its status (see
        Crafted.head_break), as raw frames after what h2 has queued."""
        status = _hpack_status(reply.status)
        sid_bytes = sid.to_bytes(4, "big")
        if reply.head_break == "closed":
            # The rest of the block, as the frame announces it, never comes.
            fields = [*reply.headers, ("x-rest", "of the block")]
            rest = b"".join(b"\x00" + _hpack_len(_b(k)) + _b(k) + _hpack_len(_b(v)) + _b(v) for k, v in fields)
            raw = _frame(1, 0x4, sid_bytes, status + rest)[:9 + len(status)]
        elif reply.head_break == "goaway":
            raw = _frame(1, 0x0, sid_bytes, status) + _frame(7, 0, b"\0\0\0\0", sid_bytes + b"\0\0\0\0")
        elif reply.head_break == "bad_index":
            # An indexed field (0x80) whose index, 127 + 127 + 15 * 128, lies
            # past any dynamic table a 4096-byte table size allows.
            raw = _frame(1, 0x4, sid_bytes, status + b"\xff\xff\x0f")
        elif reply.head_break == "long_string":
            # A literal field with a new name (0x00), the name's length 1 MiB
            # (127 + 1048449 in HPACK's integer form) and a few bytes of it.
            raw = _frame(1, 0x4, sid_bytes, status + b"\x00\x7f\x81\xff\x3f" + b"x" * 16)
        elif reply.head_break == "table_size":
            # A dynamic table size update (0x20) to 65536 (31 + 65505), past
            # the 4096 bytes the client allows, after a field.
            raw = _frame(1, 0x4, sid_bytes, status + b"\x3f\xe1\xff\x03")
        else:
            raise ValueError(f"unknown head_break {reply.head_break!r}")
        self.flush()
        self.put(raw)
        await self.drain()
        if reply.head_break in ("bad_index", "long_string", "table_size"):
            # The client ends the connection itself: it can no longer decode
            # the connection's header blocks.
            return
        await self.end_tls()

    def cork(self, on: bool) -> bool:
        return _cork(self.writer, on)

    async def end_tls(self, delay: float = 0.0) -> None:
        """What was sent so far, then (`delay` seconds later) close_notify; the
        TCP side stays open (see send_close_notify). With no delay the two go
        out in one TCP segment (corked until both are written), as a server
        that writes its last reply and its close_notify together sends them."""
        cork = not delay and self.cork(True)
        self.flush()
        await self.drain()
        if delay:
            await asyncio.sleep(delay)
            if self.closed:
                return
            self.flush()
            await self.drain()
        self.closed = True
        self.send_close_notify()
        if cork:
            self.cork(False)

    def send_close_notify(self) -> None:
        """The server's close_notify, its TCP side left open: what the client
        still sends is read and dropped (nothing more is written) until the
        client ends the connection or the server's `tls_linger` has passed.
        With CraftedServer.reset_after_close_notify, asyncio's own TLS
        shutdown instead, which waits for the client's close_notify but ends
        the connection with a TCP reset as soon as anything else comes."""
        if self.server.reset_after_close_notify or not _close_notify(self.writer, self.server.tls_linger):
            self.writer.close()

    async def send_data(self, sid: int, data: bytes, end_stream: bool) -> None:
        """One piece: DATA frames within the flow-control window and frame size
        (an empty piece is one empty frame). Written when the window is used
        up; else left for the reply's next write."""
        view = memoryview(data)
        while True:
            if self.closed:
                raise ConnectionError("connection closed")
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room <= 0 and view:
                # Cleared first: a window update that comes while the frames
                # so far are written still wakes the wait.
                self.window.clear()
                self.flush()
                await self.drain()
                await self.window.wait()
                continue
            n = min(room, len(view))
            self.conn.send_data(sid, bytes(view[:n]), end_stream=end_stream and n == len(view))
            view = view[n:]
            if not view:
                break
