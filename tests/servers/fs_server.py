"""A local file service: `dezudad.file_service.v1.FilesService` in memory, for
tests and the quickstart.

`FilesStore` holds files and directories by path; `FilesServiceImpl` is the
service (a `connectrpc` server over the messages and stubs that protoc
generates from proto/file_service/v1/file_service.proto, see fs_proto.py).
`FsApp` wraps the Connect ASGI application with the test hooks: a request log,
injected Connect errors, a required bearer token and a base path. `FsServer`
serves it with hypercorn through the shared harness: plain HTTP/1.1, or HTTP/2
over TLS (ALPN h2 and http/1.1) with a throwaway certificate authority.
Standalone, for the quickstart:

    python -m tests.servers.fs_server --port 8081 [--tls]

Paths are "/"-separated; "a/b", "/a/b" and "/a//b/" name the same file, which
replies call "/a/b". The root "/" always exists; uploading a file or creating
a directory creates the missing directories above it.
"""
from __future__ import annotations

import argparse
import base64
import binascii
import hashlib
import json
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, AsyncIterator

if __package__ in (None, ""):  # run as a script: make `tests` importable
    import os

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from connectrpc.code import Code
from connectrpc.errors import ConnectError

from tests.servers import connect_wire as wire
from tests.servers.fs_proto import load
from tests.servers.harness import AppServer, Recorded, app_setting, run_standalone

pb, connect = load()

DEFAULT_PAGE_SIZE = 100
# Data bytes per DownloadFile message: well below the client's 4 MiB message limit.
DEFAULT_CHUNK_SIZE = 1 << 20
STREAM_METHODS = frozenset({"UploadFile", "DownloadFile", "ListDirectoryStream"})
METHODS = ("UploadFile", "DownloadFile", "ListDirectoryStream", "DeleteFile", "CreateDirectory",
           "DeleteDirectory", "GetFileMetadata", "GetDirectoryMetadata", "ListDirectoryContents")


def _error(code: Code, message: str) -> ConnectError:
    return ConnectError(code, message)


def normalize(path: str, what: str = "path") -> str:
    """The canonical form "/a/b" of a path; "" is refused, "/" is the root."""
    if not path:
        raise _error(Code.INVALID_ARGUMENT, f"{what} is required")
    parts = [p for p in path.split("/") if p]
    if any(p in (".", "..") for p in parts):
        raise _error(Code.INVALID_ARGUMENT, f"{what} {path!r} has a '.' or '..' segment")
    return "/" + "/".join(parts)


def parent_of(path: str) -> str:
    return path.rsplit("/", 1)[0] or "/"


def now_ms() -> int:
    return time.time_ns() // 1_000_000


@dataclass
class StoredFile:
    data: bytes
    content_type: str
    etag: str
    sha256: str
    last_modified: int  # milliseconds since the epoch


@dataclass
class FilesStore:
    files: dict[str, StoredFile] = field(default_factory=dict)
    dirs: dict[str, int] = field(default_factory=lambda: {"/": now_ms()})
    lock: threading.Lock = field(default_factory=threading.Lock)

    def reset(self) -> None:
        with self.lock:
            self.files.clear()
            self.dirs.clear()
            self.dirs["/"] = now_ms()

    # -- helpers; the caller holds the lock --------------------------------------
    def make_dirs(self, path: str) -> None:
        """Create `path` and the directories above it (a file in the way fails)."""
        missing = []
        p = path
        while p not in self.dirs:
            if p in self.files:
                raise _error(Code.FAILED_PRECONDITION, f"{p} is a file")
            missing.append(p)
            p = parent_of(p)
        t = now_ms()
        for p in reversed(missing):
            self.dirs[p] = t

    def entries(self, directory: str, recursive: bool) -> list[Any]:
        """DirectoryEntry messages below `directory`, sorted by path."""
        prefix = directory if directory.endswith("/") else directory + "/"
        out = []
        for p, f in self.files.items():
            if p.startswith(prefix) and (recursive or parent_of(p) == directory):
                out.append(pb.DirectoryEntry(path=p, is_directory=False, file_size=len(f.data), last_modified=f.last_modified))
        for p, t in self.dirs.items():
            if p != directory and p.startswith(prefix) and (recursive or parent_of(p) == directory):
                out.append(pb.DirectoryEntry(path=p, is_directory=True, file_size=0, last_modified=t))
        out.sort(key=lambda e: e.path)
        return out

    def directory(self, raw: str) -> str:
        path = normalize(raw)
        if path not in self.dirs:
            if path in self.files:
                raise _error(Code.FAILED_PRECONDITION, f"{path} is a file, not a directory")
            raise _error(Code.NOT_FOUND, f"directory {path} not found")
        return path

    def file(self, raw: str) -> tuple[str, StoredFile]:
        path = normalize(raw)
        f = self.files.get(path)
        if f is None:
            if path in self.dirs:
                raise _error(Code.FAILED_PRECONDITION, f"{path} is a directory, not a file")
            raise _error(Code.NOT_FOUND, f"file {path} not found")
        return path, f

    def put(self, raw: str, data: bytes, content_type: str | None = None) -> StoredFile:
        """Store a file (no preconditions): for tests and seeding."""
        path = normalize(raw)
        with self.lock:
            return self._put(path, data, content_type)

    def _put(self, path: str, data: bytes, content_type: str | None) -> StoredFile:
        if path in self.dirs:
            raise _error(Code.FAILED_PRECONDITION, f"{path} is a directory")
        self.make_dirs(parent_of(path))
        f = StoredFile(
            data=data,
            content_type=content_type or "application/octet-stream",
            etag=hashlib.md5(data).hexdigest(),
            sha256=hashlib.sha256(data).hexdigest(),
            last_modified=now_ms(),
        )
        self.files[path] = f
        return f


def _encode_token(directory: str, last: str) -> str:
    raw = json.dumps({"dir": directory, "after": last}).encode()
    return base64.urlsafe_b64encode(raw).decode()


def _decode_token(token: str, directory: str) -> str:
    try:
        obj = json.loads(base64.urlsafe_b64decode(token.encode()))
        if obj["dir"] == directory and isinstance(obj["after"], str):
            return obj["after"]
    except (binascii.Error, ValueError, KeyError, TypeError):
        pass
    raise _error(Code.INVALID_ARGUMENT, f"invalid page token {token!r}")


class FilesServiceImpl:
    """The service's behaviour over a `FilesStore`.

    Errors (Connect codes): invalid_argument for an empty path, a '.' or '..'
    segment, a negative offset, length or max_results, a bad page token, an
    upload without messages or whose content_sha256 does not match the data;
    not_found for a missing file or directory; already_exists when
    if_not_exists finds the file, or CreateDirectory finds a file; and
    failed_precondition for if_etag / if_content_sha256 that do not match (or
    no file to match), a file where a directory is wanted or the reverse, a
    directory that is not empty, the root to delete; out_of_range for a
    download offset past the end.
    """

    def __init__(self, store: FilesStore, page_size: int = DEFAULT_PAGE_SIZE, chunk_size: int = DEFAULT_CHUNK_SIZE) -> None:
        self.store = store
        self.page_size = page_size
        self.chunk_size = chunk_size

    async def upload_file(self, request: AsyncIterator[Any], ctx) -> Any:
        first = None
        parts: list[bytes] = []
        async for msg in request:
            if first is None:
                first = msg
            if msg.data:
                parts.append(msg.data)
        if first is None:
            raise _error(Code.INVALID_ARGUMENT, "upload stream has no messages")
        path = normalize(first.path)
        data = parts[0] if len(parts) == 1 else b"".join(parts)
        sha = hashlib.sha256(data).hexdigest()
        if first.HasField("content_sha256") and first.content_sha256.lower() != sha:
            raise _error(Code.INVALID_ARGUMENT, f"content_sha256 {first.content_sha256} does not match the uploaded content ({sha})")
        store = self.store
        with store.lock:
            old = store.files.get(path)
            if first.if_not_exists and old is not None:
                raise _error(Code.ALREADY_EXISTS, f"file {path} already exists")
            if first.HasField("if_etag") and (old is None or old.etag != first.if_etag):
                raise _error(Code.FAILED_PRECONDITION, f"etag of {path} does not match {first.if_etag!r}")
            if first.HasField("if_content_sha256") and (old is None or old.sha256 != first.if_content_sha256.lower()):
                raise _error(Code.FAILED_PRECONDITION, f"content_sha256 of {path} does not match {first.if_content_sha256!r}")
            f = store._put(path, data, first.content_type if first.HasField("content_type") else None)
        return pb.UploadFileResponse(path=path, file_size=len(f.data), etag=f.etag, content_sha256=f.sha256)

    async def download_file(self, request, ctx):
        with self.store.lock:
            _path, f = self.store.file(request.path)
        data = f.data
        start = request.offset if request.HasField("offset") else 0
        if start < 0:
            raise _error(Code.INVALID_ARGUMENT, f"offset {start} is negative")
        if start > len(data):
            raise _error(Code.OUT_OF_RANGE, f"offset {start} is past the end of the file ({len(data)} bytes)")
        end = len(data)
        if request.HasField("length"):
            if request.length < 0:
                raise _error(Code.INVALID_ARGUMENT, f"length {request.length} is negative")
            end = min(end, start + request.length)
        step = self.chunk_size
        for i in range(start, end, step):
            yield pb.DownloadFileResponse(data=data[i : min(i + step, end)])

    async def list_directory_stream(self, request, ctx):
        if request.HasField("max_results") and request.max_results < 0:
            raise _error(Code.INVALID_ARGUMENT, f"max_results {request.max_results} is negative")
        with self.store.lock:
            directory = self.store.directory(request.path)
            entries = self.store.entries(directory, request.recursive)
        if request.HasField("start_after"):
            entries = [e for e in entries if e.path > request.start_after]
        if request.HasField("max_results") and request.max_results > 0:
            entries = entries[: request.max_results]
        for e in entries:
            yield e

    async def delete_file(self, request, ctx):
        with self.store.lock:
            path, _f = self.store.file(request.path)
            del self.store.files[path]
        return connect.Empty()

    async def create_directory(self, request, ctx):
        path = normalize(request.path)
        with self.store.lock:
            if path in self.store.files:
                raise _error(Code.ALREADY_EXISTS, f"a file exists at {path}")
            self.store.make_dirs(path)
            return pb.DirectoryMetadata(path=path, last_modified=self.store.dirs[path])

    async def delete_directory(self, request, ctx):
        with self.store.lock:
            path = self.store.directory(request.path)
            if path == "/":
                raise _error(Code.FAILED_PRECONDITION, "the root directory cannot be deleted")
            if self.store.entries(path, recursive=False):
                raise _error(Code.FAILED_PRECONDITION, f"directory {path} is not empty")
            del self.store.dirs[path]
        return connect.Empty()

    async def get_file_metadata(self, request, ctx):
        with self.store.lock:
            path, f = self.store.file(request.path)
        return pb.FileMetadata(path=path, file_size=len(f.data), last_modified=f.last_modified,
                               content_type=f.content_type, etag=f.etag, content_sha256=f.sha256)

    async def get_directory_metadata(self, request, ctx):
        with self.store.lock:
            path = self.store.directory(request.path)
            return pb.DirectoryMetadata(path=path, last_modified=self.store.dirs[path])

    async def list_directory_contents(self, request, ctx):
        size = self.page_size
        if request.HasField("max_results"):
            if request.max_results < 0:
                raise _error(Code.INVALID_ARGUMENT, f"max_results {request.max_results} is negative")
            if request.max_results:
                size = min(size, request.max_results)
        with self.store.lock:
            directory = self.store.directory(request.path)
            entries = self.store.entries(directory, recursive=False)
        if request.page_token:
            after = _decode_token(request.page_token, directory)
            entries = [e for e in entries if e.path > after]
        page = entries[:size]
        reply = pb.ListDirectoryContentsResponse(contents=page)
        if len(entries) > size:
            reply.next_page_token = _encode_token(directory, page[-1].path)
        return reply


class FsApp:
    """The service's Connect ASGI application with the test hooks in front.

    Hooks: `requests` (every request as received, body included), `fail_next`
    (answer the next requests, or the next ones to one method, with a Connect
    error), `require_token` (unauthenticated without "authorization: Bearer
    <token>"), `prefix` (the base path the service is served under) and
    `reset`."""

    def __init__(self, prefix: str = "/", page_size: int = DEFAULT_PAGE_SIZE, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 log_requests: bool = True) -> None:
        self.prefix = "/" + prefix.strip("/") + "/" if prefix.strip("/") else "/"
        self.store = FilesStore()
        self.service = FilesServiceImpl(self.store, page_size, chunk_size)
        # No request size limit: an upload carries the whole file in one message.
        self.connect_app = connect.FilesServiceASGIApplication(self.service, read_max_bytes=None)
        self.log_requests = log_requests
        self._lock = threading.Lock()
        self.requests: list[Recorded] = []
        self._faults: list[tuple[str | None, str, str | None]] = []
        self._token: str | None = None

    # -- hooks ---------------------------------------------------------------------
    def fail_next(self, code: str, message: str | None = None, count: int = 1, method: str | None = None) -> None:
        """The next `count` requests (to `method`, such as "GetFileMetadata",
        when given) get this Connect error: a unary one as its HTTP status with
        the JSON error body, a streaming one as 200 with an END_STREAM error."""
        if code not in wire.CODES:
            raise ValueError(f"unknown Connect code {code!r}")
        if method is not None and method not in METHODS:
            raise ValueError(f"unknown method {method!r}")
        with self._lock:
            self._faults.extend([(method, code, message)] * count)

    def require_token(self, token: str | None) -> None:
        with self._lock:
            self._token = token

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
            self._faults.clear()
            self._token = None
        self.store.reset()

    # -- ASGI ----------------------------------------------------------------------
    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            await self.connect_app(scope, receive, send)
            return
        path = scope["path"]
        base = self.prefix.rstrip("/")
        method = path[len(base) :].removeprefix(f"/{wire.SERVICE}/") if path.startswith(base + f"/{wire.SERVICE}/") else None
        body = bytearray()
        while True:
            msg = await receive()
            if msg["type"] == "http.disconnect":
                return
            body += msg.get("body", b"")
            if not msg.get("more_body"):
                break
        headers = [(k.decode("latin-1").lower(), v.decode("latin-1")) for k, v in scope["headers"]]
        fault = None
        with self._lock:
            if self.log_requests:
                self.requests.append(Recorded(
                    method=scope["method"], raw_path=scope.get("raw_path", path.encode()).decode("latin-1").split("?", 1)[0],
                    raw_query=scope.get("query_string", b"").decode("latin-1"), headers=headers, body=bytes(body),
                    http_version=scope.get("http_version", "1.1"), client=tuple(scope.get("client") or ("", 0))))
            if self._token is not None and ("authorization", f"Bearer {self._token}") not in headers:
                fault = ("unauthenticated", "missing or wrong bearer token")
            else:
                for i, (m, code, message) in enumerate(self._faults):
                    if m is None or m == method:
                        del self._faults[i]
                        fault = (code, message)
                        break
        if fault is not None and method in METHODS:
            await self._send_error(send, method, *fault)
            return
        sent = False

        async def replay():
            nonlocal sent
            if not sent:
                sent = True
                return {"type": "http.request", "body": bytes(body), "more_body": False}
            return await receive()

        if base:
            if not path.startswith(base + "/"):
                await send({"type": "http.response.start", "status": 404, "headers": [(b"content-length", b"0")]})
                await send({"type": "http.response.body", "body": b"", "more_body": False})
                return
            scope = dict(scope, root_path=base)
        await self.connect_app(scope, replay, send)

    @staticmethod
    async def _send_error(send, method: str, code: str, message: str | None) -> None:
        if method in STREAM_METHODS:
            status, ctype, body = 200, wire.STREAM_CONTENT_TYPE, wire.end_stream_error(code, message)
        else:
            status, ctype, body = wire.CODE_STATUS[code], "application/json", wire.unary_error_body(code, message)
        await send({"type": "http.response.start", "status": status,
                    "headers": [(b"content-type", ctype.encode()), (b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body, "more_body": False})


class FsServer(AppServer):
    """`FsApp` served on a loopback port (see the module text and `AppServer`)."""

    def __init__(self, tls: bool = False, port: int = 0, prefix: str = "/", page_size: int = DEFAULT_PAGE_SIZE,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, log_requests: bool = True) -> None:
        super().__init__(FsApp(prefix=prefix, page_size=page_size, chunk_size=chunk_size, log_requests=log_requests),
                         tls=tls, port=port)

    @property
    def store(self) -> FilesStore:
        return self.app.store

    page_size = app_setting("service.page_size")
    chunk_size = app_setting("service.chunk_size")

    def put_file(self, path: str, data: bytes, content_type: str | None = None) -> StoredFile:
        return self.app.store.put(path, data, content_type)

    def reset(self) -> None:
        self.app.reset()
        self.app.service.page_size = DEFAULT_PAGE_SIZE
        self.app.service.chunk_size = DEFAULT_CHUNK_SIZE


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Run the local file service until interrupted.")
    parser.add_argument("--port", type=int, default=8081, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--tls", action="store_true", help="HTTPS with HTTP/2; prints the CA file to trust")
    parser.add_argument("--prefix", default="/", help="base path of the service under the server root")
    parser.add_argument("--page-size", type=int, default=DEFAULT_PAGE_SIZE, help="entries per ListDirectoryContents page")
    parser.add_argument("--chunk-size", type=int, default=DEFAULT_CHUNK_SIZE, help="data bytes per DownloadFile message")
    args = parser.parse_args(argv)
    return run_standalone("file service", args.port, lambda: FsServer(
        tls=args.tls, port=args.port, prefix=args.prefix, page_size=args.page_size, chunk_size=args.chunk_size,
        log_requests=False))


if __name__ == "__main__":
    sys.exit(main())
