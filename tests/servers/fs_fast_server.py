"""A minimal file service for benchmarks: plain HTTP/1.1, blocking sockets, one
thread per connection, so that the server is not what a benchmark measures.

Served: "UploadFile", "DownloadFile", "GetFileMetadata" and "DeleteFile" of
`dezudad.file_service.v1.FilesService` (Connect, binary protobuf); every other
method answers unimplemented. Files live in a flat namespace of normalized
paths (no directories), each stored in a temporary file as its prepared
DownloadFile reply body: the data envelopes of `chunk_size` bytes each and the
END_STREAM envelope.

- An upload's request body is read with `recv_into` into one buffer that the
  server keeps and reuses from connection to connection (grown when a body is
  larger; a small body uses the connection's own 64 KiB), parsed in place
  (the data is never copied into a message object) and written out as the
  prepared reply. The file of a deleted or replaced upload that was never
  read is kept, and the next upload is written over it (a file that was read
  is removed: pages that `sendfile` handed to a socket may still be unsent).
  So a repeated upload of a large body neither faults a fresh buffer in nor
  allocates fresh file pages, which on a loaded machine cost more than the
  copies themselves and varied several times over from one upload to the
  next. Its SHA-256 is computed only when the request carries
  `content_sha256` or `if_content_sha256` asks for it; the reply then carries
  it, and otherwise leaves `content_sha256` out. Etags are generation numbers.
- A whole download is one `os.sendfile` of the prepared file; a ranged one
  sends its own envelope prefixes and `sendfile`s the data between them.

    with FastFsServer() as server:          # server.url ends in "/"
        ...
    python -m tests.servers.fs_fast_server --port 8082
"""
from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

if __package__ in (None, ""):  # run as a script: make `tests` importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from connectrpc.errors import ConnectError

from tests.servers import connect_wire as wire
from tests.servers.fs_proto import load
from tests.servers.fs_server import DEFAULT_CHUNK_SIZE, normalize
from tests.servers.harness import hold_stop_signals, wait_for_stop

pb, _connect = load()
_END_STREAM = wire.end_stream()
_PREFIX = f"/{wire.SERVICE}/"


class _Fail(Exception):
    def __init__(self, code: str, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


@dataclass
class _Stored:
    file: str  # the prepared DownloadFile reply body
    size: int  # data bytes
    chunk: int
    head: int  # prefix bytes (envelope + field tag + length) of a full chunk
    last_head: int  # the same for the last chunk
    etag: str
    content_type: str
    last_modified: int
    sha256: str | None
    total: int = 0  # bytes of the prepared file
    read: bool = False  # downloaded or hashed: never written over once retired

    def data_offset(self, d: int) -> int:
        """Where data byte `d` lies in the prepared file."""
        k = d // self.chunk
        last = (self.size - 1) // self.chunk
        return k * (self.chunk + self.head) + (self.head if k < last else self.last_head) + d % self.chunk


def _chunk_prefix(n: int) -> bytes:
    """Envelope prefix and field-1 prefix of a chunk of `n` data bytes."""
    field = b"\x0a" + wire.varint(n)
    return struct.pack(">BI", 0, len(field) + n) + field


def _parse_fields(mv: memoryview) -> dict[int, object]:
    """The known fields of a small message (varint and length-delimited only);
    length-delimited values stay views of the buffer. Raises ValueError."""
    out: dict[int, object] = {}
    i, n = 0, len(mv)

    def read_varint() -> int:
        nonlocal i
        shift = value = 0
        while True:
            if i >= n or shift > 63:
                raise ValueError("bad varint")
            b = mv[i]
            i += 1
            value |= (b & 0x7F) << shift
            if b < 0x80:
                return value
            shift += 7

    while i < n:
        key = read_varint()
        field, wt = key >> 3, key & 7
        if wt == 0:
            out[field] = read_varint()
        elif wt == 2:
            length = read_varint()
            if i + length > n:
                raise ValueError("truncated field")
            out[field] = mv[i : i + length]
            i += length
        elif wt == 1:
            i += 8
        elif wt == 5:
            i += 4
        else:
            raise ValueError(f"wire type {wt}")
    return out


class FastFsServer:
    def __init__(self, host: str = "127.0.0.1", port: int = 0, chunk_size: int = DEFAULT_CHUNK_SIZE) -> None:
        if not 0 < chunk_size <= wire.MESSAGE_LIMIT - 16:
            raise ValueError("chunk_size must be positive and leave each message under the 4 MiB limit")
        self.host = host
        self.port = port
        self.chunk_size = chunk_size
        self.files: dict[str, _Stored] = {}
        self._lock = threading.Lock()
        self._generation = 0
        # Memory-backed when the system has it: stored files are page cache either way.
        shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self._dir = tempfile.mkdtemp(prefix="sdk-fs-fast-", dir=shm)
        self._sock: socket.socket | None = None
        self._threads: list[threading.Thread] = []
        self._conns: set[socket.socket] = set()
        self._stopping = False
        self._buffer: bytearray | None = None  # the body buffer of large requests, reused
        self._spare: _Stored | None = None  # a retired file whose pages the next store writes over

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}/"

    # -- life cycle --------------------------------------------------------------
    def start(self) -> "FastFsServer":
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self.port))
        sock.listen(128)
        self.port = sock.getsockname()[1]
        self._sock = sock
        t = threading.Thread(target=self._accept, name=f"fs-fast-{self.port}", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self) -> None:
        self._stopping = True
        if self._sock:
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._sock.close()
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "FastFsServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def put_file(self, path: str, data: bytes, content_type: str | None = None) -> None:
        self._store(normalize(path), memoryview(data), content_type, hashlib.sha256(data).hexdigest())

    # -- connections ---------------------------------------------------------------
    def _accept(self) -> None:
        while not self._stopping:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._conns.add(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads = [x for x in self._threads if x.is_alive()] + [t]

    def _take_buffer(self, length: int) -> bytearray:
        with self._lock:
            buf, self._buffer = self._buffer, None
        if buf is None or len(buf) < length:
            buf = None  # the smaller one freed before the larger is made
            buf = bytearray(length)
        return buf

    def _give_buffer(self, buf: bytearray) -> None:
        with self._lock:
            if self._buffer is None or len(self._buffer) < len(buf):
                self._buffer = buf

    def _serve(self, conn: socket.socket) -> None:
        small = bytearray(1 << 16)  # the connection's buffer for small bodies
        pending = b""
        try:
            while True:
                while b"\r\n\r\n" not in pending:
                    more = conn.recv(1 << 16)
                    if not more:
                        return
                    pending += more
                head, _, pending = pending.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0"))
                if headers.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                buf = small if length <= len(small) else self._take_buffer(length)
                try:
                    with memoryview(buf) as view:
                        got = min(len(pending), length)
                        view[:got] = pending[:got]
                        pending = pending[got:]
                        while got < length:
                            n = conn.recv_into(view[got:length])
                            if not n:
                                return
                            got += n
                        with view[:length] as body:
                            self._dispatch(conn, method, target, body)
                finally:
                    if buf is not small:
                        self._give_buffer(buf)
                if headers.get("connection", "").lower() == "close":
                    return
        except (OSError, ValueError):
            return
        finally:
            with self._lock:
                self._conns.discard(conn)
            conn.close()

    @staticmethod
    def _send(conn: socket.socket, status: int, content_type: str, body: bytes) -> None:
        conn.sendall(f"HTTP/1.1 {status} X\r\ncontent-type: {content_type}\r\ncontent-length: {len(body)}\r\n\r\n".encode() + body)

    def _dispatch(self, conn: socket.socket, method: str, target: str, body: memoryview) -> None:
        path = target.split("?", 1)[0]
        rpc = path[len(_PREFIX):] if path.startswith(_PREFIX) else None
        stream = rpc in ("UploadFile", "DownloadFile", "ListDirectoryStream")
        try:
            if method != "POST" or rpc is None:
                self._send(conn, 404, "text/plain", b"not found")
                return
            if rpc == "UploadFile":
                reply = self._upload(body)
                self._send(conn, 200, wire.STREAM_CONTENT_TYPE, wire.envelope(reply.SerializeToString()) + _END_STREAM)
            elif rpc == "DownloadFile":
                self._download(conn, body)
            elif rpc == "GetFileMetadata":
                req = pb.GetFileMetadataRequest.FromString(bytes(body))
                path, f = self._lookup(req.path)
                reply = pb.FileMetadata(path=path, file_size=f.size, last_modified=f.last_modified,
                                        content_type=f.content_type, etag=f.etag)
                if f.sha256 is not None:
                    reply.content_sha256 = f.sha256
                self._send(conn, 200, wire.UNARY_CONTENT_TYPE, reply.SerializeToString())
            elif rpc == "DeleteFile":
                req = pb.DeleteFileRequest.FromString(bytes(body))
                path, f = self._lookup(req.path)
                with self._lock:
                    gone = self.files.get(path) is f and self.files.pop(path)
                if gone:
                    self._retire(f)
                self._send(conn, 200, wire.UNARY_CONTENT_TYPE, b"")
            else:
                raise _Fail("unimplemented", f"{rpc} is not served by the fast server")
        except (_Fail, ConnectError, ValueError) as e:
            if isinstance(e, ConnectError):
                code, message = e.code.value, str(e)
            elif isinstance(e, ValueError):
                code, message = "invalid_argument", f"malformed request: {e}"
            else:
                code, message = e.code, e.message
            if stream:
                self._send(conn, 200, wire.STREAM_CONTENT_TYPE, wire.end_stream_error(code, message))
            else:
                self._send(conn, wire.CODE_STATUS[code], "application/json", wire.unary_error_body(code, message))

    # -- the calls -----------------------------------------------------------------------
    def _lookup(self, raw: str, read: bool = False) -> tuple[str, _Stored]:
        path = normalize(raw)
        with self._lock:
            f = self.files.get(path)
            if f is not None and read:
                f.read = True
        if f is None:
            raise _Fail("not_found", f"file {path} not found")
        return path, f

    def _retire(self, f: _Stored) -> None:
        """Drops a replaced or deleted file. One never read becomes the spare
        (the larger of it and the one kept); the other is removed."""
        drop: _Stored | None = f
        with self._lock:
            if not f.read and (self._spare is None or self._spare.total < f.total):
                drop, self._spare = self._spare, f
        if drop is not None:
            os.unlink(drop.file)

    def _upload(self, body: memoryview):
        first = None
        parts: list[memoryview] = []
        for flags, payload in _envelopes(body):
            fields = _parse_fields(payload)
            if first is None:
                first = fields
            if 3 in fields and len(fields[3]):
                parts.append(fields[3])
        if first is None:
            raise _Fail("invalid_argument", "upload stream has no messages")
        text = lambda f: bytes(first[f]).decode() if f in first else None  # noqa: E731
        path = normalize(text(1) or "")
        data = parts[0] if len(parts) == 1 else memoryview(b"".join(parts))
        want, if_sha, if_etag = text(4), text(5), text(7)
        sha = hashlib.sha256(data).hexdigest() if want is not None or if_sha is not None else None
        if want is not None and want.lower() != sha:
            raise _Fail("invalid_argument", f"content_sha256 {want} does not match the uploaded content ({sha})")
        with self._lock:
            old = self.files.get(path)
            if old is not None and if_sha is not None and old.sha256 is None:
                old.read = True  # `_hash` reads it
        if first.get(6) and old is not None:
            raise _Fail("already_exists", f"file {path} already exists")
        if if_etag is not None and (old is None or old.etag != if_etag):
            raise _Fail("failed_precondition", f"etag of {path} does not match {if_etag!r}")
        if if_sha is not None:
            old_sha = old and (old.sha256 or self._hash(old))
            if old_sha != if_sha.lower():
                raise _Fail("failed_precondition", f"content_sha256 of {path} does not match {if_sha!r}")
        f = self._store(path, data, text(2), sha)
        reply = pb.UploadFileResponse(path=path, file_size=f.size, etag=f.etag)
        if sha is not None:
            reply.content_sha256 = sha
        return reply

    def _hash(self, f: _Stored) -> str:
        h = hashlib.sha256()
        with open(f.file, "rb") as fh:
            for d in range(0, f.size, f.chunk):
                fh.seek(f.data_offset(d))
                h.update(fh.read(min(f.chunk, f.size - d)))
        return h.hexdigest()

    def _store(self, path: str, data: memoryview, content_type: str | None, sha: str | None) -> _Stored:
        with self._lock:
            self._generation += 1
            gen = self._generation
            spare, self._spare = self._spare, None
        c = self.chunk_size
        size = len(data)
        if spare is None:
            name = os.path.join(self._dir, f"{gen}.body")
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        else:  # written over from the start, the rest cut off
            name = spare.file
            fd = os.open(name, os.O_WRONLY)
        try:
            for i in range(0, size, c):
                piece = data[i : i + c]
                _write_all(fd, _chunk_prefix(len(piece)) + piece.tobytes() if len(piece) < 4096 else None, piece)
            _write_all(fd, _END_STREAM, None)
            total = os.lseek(fd, 0, os.SEEK_CUR)
            if spare is not None:
                os.ftruncate(fd, total)
        finally:
            os.close(fd)
        last = size - (size - 1) // c * c if size else 0
        f = _Stored(name, size, c, len(_chunk_prefix(c)), len(_chunk_prefix(last)) if size else 0,
                    str(gen), content_type or "application/octet-stream", time.time_ns() // 1_000_000, sha, total)
        with self._lock:
            old = self.files.get(path)
            self.files[path] = f
        if old is not None:
            self._retire(old)
        return f

    def _download(self, conn: socket.socket, body: memoryview) -> None:
        msgs = _envelopes(body)
        if len(msgs) != 1:
            raise _Fail("invalid_argument", "a DownloadFile request is one envelope")
        req = pb.DownloadFileRequest.FromString(bytes(msgs[0][1]))
        _path, f = self._lookup(req.path, read=True)
        start = req.offset if req.HasField("offset") else 0
        if start < 0:
            raise _Fail("invalid_argument", f"offset {start} is negative")
        if start > f.size:
            raise _Fail("out_of_range", f"offset {start} is past the end of the file ({f.size} bytes)")
        end = f.size
        if req.HasField("length"):
            if req.length < 0:
                raise _Fail("invalid_argument", f"length {req.length} is negative")
            end = min(end, start + req.length)
        with open(f.file, "rb") as fh:  # open before answering: a concurrent replace unlinks, not truncates
            fd = fh.fileno()
            if start == 0 and end == f.size:
                total = os.fstat(fd).st_size
                conn.sendall(f"HTTP/1.1 200 OK\r\ncontent-type: {wire.STREAM_CONTENT_TYPE}\r\ncontent-length: {total}\r\n\r\n".encode())
                _sendfile(conn, fd, 0, total)
                return
            c = self.chunk_size
            pieces = [(d, min(c, end - d)) for d in range(start, end, c)]
            total = sum(len(_chunk_prefix(n)) + n for _d, n in pieces) + len(_END_STREAM)
            conn.sendall(f"HTTP/1.1 200 OK\r\ncontent-type: {wire.STREAM_CONTENT_TYPE}\r\ncontent-length: {total}\r\n\r\n".encode())
            for d, n in pieces:
                conn.sendall(_chunk_prefix(n))
                # The stored chunks may not line up with these: send per stored chunk.
                while n:
                    run = min(n, f.chunk - d % f.chunk)
                    _sendfile(conn, fd, f.data_offset(d), run)
                    d += run
                    n -= run
            conn.sendall(_END_STREAM)


def _envelopes(body: memoryview) -> list[tuple[int, memoryview]]:
    out = []
    i = 0
    while i < len(body):
        if len(body) - i < 5:
            raise _Fail("invalid_argument", "request body ends inside an envelope prefix")
        flags, n = struct.unpack_from(">BI", body, i)
        if len(body) - i - 5 < n:
            raise _Fail("invalid_argument", "request body ends inside an envelope")
        out.append((flags, body[i + 5 : i + 5 + n]))
        i += 5 + n
    return out


def _write_all(fd: int, small: bytes | None, piece: memoryview | None) -> None:
    """Write `small` whole, or a chunk's prefix and `piece` (one writev, then
    whatever is left)."""
    if small is not None:
        parts = [memoryview(small)]
    else:
        parts = [memoryview(_chunk_prefix(len(piece))), piece]
    while parts:
        n = os.writev(fd, parts)
        while parts and n >= len(parts[0]):
            n -= len(parts[0])
            parts.pop(0)
        if parts and n:
            parts[0] = parts[0][n:]


def _sendfile(conn: socket.socket, fd: int, offset: int, count: int) -> None:
    while count:
        sent = os.sendfile(conn.fileno(), fd, offset, count)
        if sent == 0:
            raise OSError("sendfile sent nothing")
        offset += sent
        count -= sent


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Run the benchmark file service until interrupted.")
    parser.add_argument("--port", type=int, default=8082, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--chunk-size", type=int, default=DEFAULT_CHUNK_SIZE, help="data bytes per DownloadFile message")
    args = parser.parse_args(argv)
    hold_stop_signals()  # (before its threads start, and before the URL is printed)
    try:
        server = FastFsServer(port=args.port, chunk_size=args.chunk_size).start()
    except OSError as e:
        print(f"file service (fast): cannot listen on port {args.port}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"file service (fast): {server.url}", flush=True)
    try:
        wait_for_stop()
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
