"""The local file-service servers, checked with plain Python clients: the
in-memory Connect server (connectrpc's client and httpx), the crafted-bytes
server (raw sockets and the h2 state machine, so every byte is seen), the
benchmark's fast server, and the wire helpers the client's tests build on."""
from __future__ import annotations

import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys

import pytest

pytest.importorskip("connectrpc")
pytest.importorskip("pyqwest")

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.settings  # noqa: E402
import httpx  # noqa: E402
import pyqwest  # noqa: E402
from connectrpc.errors import ConnectError  # noqa: E402

from tests.servers import connect_wire as wire  # noqa: E402
from tests.servers.crafted_server import Crafted, CraftedServer  # noqa: E402
from tests.servers.fs_fast_server import FastFsServer  # noqa: E402
from tests.servers.fs_server import FsServer, pb, connect  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# -- the in-memory server ----------------------------------------------------------------
@pytest.fixture(scope="module", params=["h1", "h2-tls"])
def _fs(request):
    tls = request.param == "h2-tls"
    with FsServer(tls=tls) as server:
        if tls:
            transport = pyqwest.SyncHTTPTransport(tls_ca_cert=open(server.ca_file, "rb").read(),
                                                  http_version=pyqwest.HTTPVersion.HTTP2)
        else:
            transport = pyqwest.SyncHTTPTransport(http_version=pyqwest.HTTPVersion.HTTP1)
        # Like the SDK's client: nothing compressed either way.
        client = connect.FilesServiceClientSync(server.url.rstrip("/"), http_client=pyqwest.SyncClient(transport),
                                                send_compression=None, accept_compression=())
        yield server, client


@pytest.fixture
def fs(_fs):
    server, client = _fs
    server.reset()
    yield server, client
    server.reset()


def upload(client, path, data, **opts):
    return client.upload_file(iter([pb.UploadFileRequest(path=path, **opts), pb.UploadFileRequest(data=data)]))


def download(client, path, **rng):
    return b"".join(m.data for m in client.download_file(pb.DownloadFileRequest(path=path, **rng)))


def listing(client, path, **kw):
    return [(e.path, e.is_directory) for e in client.list_directory_stream(pb.ListDirectoryStreamRequest(path=path, **kw))]


def test_files_round_trip(fs):
    server, client = fs
    data = os.urandom(3 * server.chunk_size + 5)
    r = upload(client, "d/e/f.bin", data, content_type="application/x-test")
    sha = hashlib.sha256(data).hexdigest()
    assert (r.path, r.file_size, r.content_sha256) == ("/d/e/f.bin", len(data), sha) and r.etag
    m = client.get_file_metadata(pb.GetFileMetadataRequest(path="/d/e/f.bin"))
    assert (m.path, m.file_size, m.content_type, m.etag, m.content_sha256) == ("/d/e/f.bin", len(data), "application/x-test", r.etag, sha)
    assert m.last_modified > 0
    assert download(client, "/d/e/f.bin") == data
    for rng in ({"offset": 7}, {"length": 9}, {"offset": server.chunk_size - 1, "length": server.chunk_size + 2},
                {"offset": len(data)}, {"offset": 3, "length": 0}, {"offset": 10, "length": 10 * len(data)}):
        start = rng.get("offset", 0)
        end = min(len(data), start + rng["length"]) if "length" in rng else len(data)
        assert download(client, "/d/e/f.bin", **rng) == data[start:end], rng
    # Parent directories were made by the upload.
    assert client.get_directory_metadata(pb.GetDirectoryMetadataRequest(path="/d/e")).path == "/d/e"
    client.delete_file(pb.DeleteFileRequest(path="/d/e/f.bin"))
    with pytest.raises(ConnectError) as e:
        client.get_file_metadata(pb.GetFileMetadataRequest(path="/d/e/f.bin"))
    assert e.value.code.value == "not_found"
    assert {r.http_version for r in server.requests} == ({"2"} if server.tls else {"1.1"})


def test_download_chunks_stay_under_the_message_limit(fs):
    server, _client = fs
    server.chunk_size = wire.MESSAGE_LIMIT - 8  # the largest chunk whose message fits
    data = os.urandom(2 * wire.MESSAGE_LIMIT + 1)
    server.put_file("/big", data)
    kw = {"verify": ssl.create_default_context(cafile=server.ca_file), "http2": True} if server.tls else {}
    with httpx.Client(timeout=60, **kw) as c:
        r = c.post(server.url + wire.method_path("DownloadFile")[1:],
                   content=wire.envelope(pb.DownloadFileRequest(path="/big").SerializeToString()),
                   headers={"content-type": wire.STREAM_CONTENT_TYPE, "connect-protocol-version": "1"})
    envs = wire.split_envelopes(r.content)
    assert r.status_code == 200 and envs[-1] == (wire.FLAG_END_STREAM, b"{}")
    assert all(flags == 0 and len(p) <= wire.MESSAGE_LIMIT for flags, p in envs[:-1])
    assert b"".join(pb.DownloadFileResponse.FromString(p).data for _f, p in envs[:-1]) == data


def test_directories_and_listings(fs):
    server, client = fs
    server.page_size = 2
    assert client.create_directory(pb.CreateDirectoryRequest(path="/top/sub")).path == "/top/sub"
    # Creating an existing directory again is fine (mkdir -p).
    client.create_directory(pb.CreateDirectoryRequest(path="top"))
    for name in ("b", "a", "c"):
        upload(client, f"/top/{name}.txt", name.encode())
    upload(client, "/top/sub/z.txt", b"z")
    assert listing(client, "/top") == [("/top/a.txt", False), ("/top/b.txt", False), ("/top/c.txt", False), ("/top/sub", True)]
    assert listing(client, "/", recursive=True) == [
        ("/top", True), ("/top/a.txt", False), ("/top/b.txt", False), ("/top/c.txt", False), ("/top/sub", True),
        ("/top/sub/z.txt", False)]
    assert listing(client, "/top", start_after="/top/a.txt", max_results=2) == [("/top/b.txt", False), ("/top/c.txt", False)]
    assert listing(client, "/top/sub/", recursive=True, max_results=0) == [("/top/sub/z.txt", False)]
    # One page per call, the token leads to the next page.
    pages, token = [], None
    while True:
        req = pb.ListDirectoryContentsRequest(path="/top")
        if token is not None:
            req.page_token = token
        page = client.list_directory_contents(req)
        pages.append([e.path for e in page.contents])
        if not page.HasField("next_page_token"):
            break
        token = page.next_page_token
    assert pages == [["/top/a.txt", "/top/b.txt"], ["/top/c.txt", "/top/sub"]]
    page = client.list_directory_contents(pb.ListDirectoryContentsRequest(path="/top", max_results=1, page_token=""))
    assert [e.path for e in page.contents] == ["/top/a.txt"] and page.next_page_token
    entry = client.list_directory_contents(pb.ListDirectoryContentsRequest(path="/top/sub")).contents[0]
    assert (entry.is_directory, entry.file_size, entry.last_modified > 0) == (False, 1, True)
    client.delete_file(pb.DeleteFileRequest(path="/top/sub/z.txt"))
    client.delete_directory(pb.DeleteDirectoryRequest(path="/top/sub"))
    assert listing(client, "/top") == [("/top/a.txt", False), ("/top/b.txt", False), ("/top/c.txt", False)]


def _call(client, method, **fields):
    """Run one RPC to its end (streams read whole)."""
    if method == "upload":
        return upload(client, fields.pop("path"), fields.pop("data", b"x"), **fields)
    if method == "download":
        return download(client, **fields)
    if method == "list":
        return listing(client, **fields)
    req = {"delete_file": pb.DeleteFileRequest, "create_directory": pb.CreateDirectoryRequest,
           "delete_directory": pb.DeleteDirectoryRequest, "get_file_metadata": pb.GetFileMetadataRequest,
           "get_directory_metadata": pb.GetDirectoryMetadataRequest,
           "list_directory_contents": pb.ListDirectoryContentsRequest}[method](**fields)
    return getattr(client, method)(req)


ERRORS = [
    # (call, fields, code)
    ("get_file_metadata", {"path": "/none"}, "not_found"),
    ("get_file_metadata", {"path": ""}, "invalid_argument"),
    ("get_file_metadata", {"path": "/dir"}, "failed_precondition"),
    ("get_directory_metadata", {"path": "/none"}, "not_found"),
    ("get_directory_metadata", {"path": "/dir/f"}, "failed_precondition"),
    ("delete_file", {"path": "/none"}, "not_found"),
    ("delete_directory", {"path": "/dir"}, "failed_precondition"),
    ("delete_directory", {"path": "/"}, "failed_precondition"),
    ("create_directory", {"path": "/dir/f"}, "already_exists"),
    ("create_directory", {"path": "/a/../b"}, "invalid_argument"),
    ("list_directory_contents", {"path": "/dir", "page_token": "garbage"}, "invalid_argument"),
    ("list_directory_contents", {"path": "/dir", "max_results": -1}, "invalid_argument"),
    ("list_directory_contents", {"path": "/none"}, "not_found"),
    ("download", {"path": "/none"}, "not_found"),
    ("download", {"path": "/dir/f", "offset": 2}, "out_of_range"),
    ("download", {"path": "/dir/f", "offset": -1}, "invalid_argument"),
    ("download", {"path": "/dir/f", "length": -1}, "invalid_argument"),
    ("list", {"path": "/none"}, "not_found"),
    ("list", {"path": "/dir", "max_results": -5}, "invalid_argument"),
    ("upload", {"path": ""}, "invalid_argument"),
    ("upload", {"path": "/dir"}, "failed_precondition"),
    ("upload", {"path": "/dir/f/g"}, "failed_precondition"),
    ("upload", {"path": "/dir/f", "if_not_exists": True}, "already_exists"),
    ("upload", {"path": "/dir/f", "if_etag": "other"}, "failed_precondition"),
    ("upload", {"path": "/new", "if_etag": "any"}, "failed_precondition"),
    ("upload", {"path": "/dir/f", "if_content_sha256": "00"}, "failed_precondition"),
    ("upload", {"path": "/dir/g", "content_sha256": "00"}, "invalid_argument"),
]


@pytest.mark.parametrize("method,fields,code", ERRORS, ids=[f"{m}-{c}-{i}" for i, (m, _f, c) in enumerate(ERRORS)])
def test_errors_carry_their_connect_codes(fs, method, fields, code):
    server, client = fs
    server.put_file("/dir/f", b"f")
    with pytest.raises(ConnectError) as e:
        _call(client, method, **dict(fields))
    assert e.value.code.value == code
    assert e.value.message


def test_upload_preconditions_that_hold(fs):
    server, client = fs
    first = upload(client, "/p", b"one", if_not_exists=True)
    sha = hashlib.sha256(b"one").hexdigest()
    second = upload(client, "/p", b"two", if_etag=first.etag, if_content_sha256=sha,
                    content_sha256=hashlib.sha256(b"two").hexdigest())
    assert second.etag != first.etag and download(client, "/p") == b"two"
    assert server.store.files["/p"].data == b"two"


def test_errors_on_the_wire(fs):
    """A unary error is its HTTP status with the JSON error object; a streaming
    one is a 200 whose END_STREAM carries it."""
    server, _client = fs
    kw = {"verify": ssl.create_default_context(cafile=server.ca_file), "http2": True} if server.tls else {}
    with httpx.Client(**kw) as c:
        r = c.post(server.url + wire.method_path("GetFileMetadata")[1:], content=pb.GetFileMetadataRequest(path="/x").SerializeToString(),
                   headers={"content-type": wire.UNARY_CONTENT_TYPE, "connect-protocol-version": "1"})
        assert r.status_code == 404 and r.headers["content-type"].startswith("application/json")
        assert r.json() == {"code": "not_found", "message": "file /x not found"}
        r = c.post(server.url + wire.method_path("ListDirectoryStream")[1:],
                   content=wire.envelope(pb.ListDirectoryStreamRequest(path="/x").SerializeToString()),
                   headers={"content-type": wire.STREAM_CONTENT_TYPE, "connect-protocol-version": "1"})
        assert r.status_code == 200
        ((flags, payload),) = wire.split_envelopes(r.content)
        assert flags == wire.FLAG_END_STREAM
        assert json.loads(payload) == {"error": {"code": "not_found", "message": "directory /x not found"}}


def test_hooks_inject_errors_and_require_a_token(fs):
    server, client = fs
    server.fail_next("unavailable", "try later", method="GetFileMetadata")
    server.fail_next("permission_denied", "no", method="DownloadFile")
    server.put_file("/f", b"data")
    upload(client, "/g", b"g")  # other methods are not affected
    for call, code in ((lambda: client.get_file_metadata(pb.GetFileMetadataRequest(path="/f"))), "unavailable"), \
                      ((lambda: download(client, "/f")), "permission_denied"):
        with pytest.raises(ConnectError) as e:
            call()
        assert (e.value.code.value, e.value.message) == (code, {"unavailable": "try later", "permission_denied": "no"}[code])
    assert download(client, "/f") == b"data"  # used up
    server.require_token("s3cret")
    with pytest.raises(ConnectError) as e:
        client.get_file_metadata(pb.GetFileMetadataRequest(path="/f"))
    assert e.value.code.value == "unauthenticated"
    assert client.get_file_metadata(pb.GetFileMetadataRequest(path="/f"), headers={"authorization": "Bearer s3cret"}).path == "/f"
    rec = server.requests[-1]
    assert rec.raw_path == wire.method_path("GetFileMetadata") and rec.header("authorization") == "Bearer s3cret"
    assert rec.body == pb.GetFileMetadataRequest(path="/f").SerializeToString()


def test_served_under_a_base_path():
    with FsServer(prefix="/api/files/") as server, httpx.Client() as c:
        assert server.url.endswith("/api/files/")
        server.put_file("/x", b"x")
        r = c.post(server.url + f"{wire.SERVICE}/GetFileMetadata", content=pb.GetFileMetadataRequest(path="/x").SerializeToString(),
                   headers={"content-type": wire.UNARY_CONTENT_TYPE})
        assert r.status_code == 200 and pb.FileMetadata.FromString(r.content).file_size == 1
        r = c.post(server.url.rstrip("/").rsplit("/", 2)[0] + f"/{wire.SERVICE}/GetFileMetadata", content=b"",
                   headers={"content-type": wire.UNARY_CONTENT_TYPE})
        assert r.status_code == 404


def test_runs_standalone():
    proc = subprocess.Popen([sys.executable, "-m", "tests.servers.fs_server", "--port", "0"], cwd=ROOT,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("file service: http://127.0.0.1:"), line + proc.stderr.read() if proc.poll() is not None else line
        url = line.split(": ", 1)[1].strip()
        with httpx.Client() as c:
            body = (wire.envelope(pb.UploadFileRequest(path="/q").SerializeToString())
                    + wire.envelope(pb.UploadFileRequest(data=b"hi").SerializeToString()))
            r = c.post(url + f"{wire.SERVICE}/UploadFile", content=body,
                       headers={"content-type": wire.STREAM_CONTENT_TYPE, "connect-protocol-version": "1"})
        (flags, payload), end = wire.split_envelopes(r.content)
        assert flags == 0 and pb.UploadFileResponse.FromString(payload).file_size == 2 and end == (2, b"{}")
    finally:
        proc.terminate()
        assert proc.wait(10) == 0


# -- the crafted-bytes server ---------------------------------------------------------------
def h1_exchange(server: CraftedServer, body: bytes = b"", path: str = "/p") -> bytes:
    """One HTTP/1.1 request over a fresh connection; every byte until the server closes."""
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nhost: x\r\ncontent-length: {len(body)}\r\nconnection: close\r\n\r\n".encode() + body)
        out = bytearray()
        while chunk := s.recv(1 << 16):
            out += chunk
    return bytes(out)


def h2_exchange(server: CraftedServer, body: bytes = b"", path: str = "/p"):
    """One HTTP/2 request over TLS: (headers, DATA frame payloads, trailers, reset or closed)."""
    ctx = ssl.create_default_context(cafile=server.ca_file)
    ctx.set_alpn_protocols(["h2"])
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="latin-1"))
    headers, frames, trailers, broken = None, [], None, None
    with socket.create_connection(("127.0.0.1", server.port)) as raw, ctx.wrap_socket(raw, server_hostname="localhost") as s:
        assert s.selected_alpn_protocol() == "h2"
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 30})
        conn.increment_flow_control_window(1 << 30)
        conn.send_headers(1, [(":method", "POST"), (":path", path), (":scheme", "https"), (":authority", "localhost")])
        conn.send_data(1, body, end_stream=True)
        s.sendall(conn.data_to_send())
        done = False
        while not done:
            try:
                data = s.recv(1 << 16)
            except (ConnectionResetError, BrokenPipeError):
                # A server that closes while our acknowledgements are still
                # unread resets the connection (or, as the TLS layer may
                # report it, breaks the pipe): closed all the same.
                data = b""
            if not data:
                broken = "closed"
                break
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    headers = ev.headers
                elif isinstance(ev, h2.events.DataReceived):
                    frames.append(ev.data)
                    conn.acknowledge_received_data(ev.flow_controlled_length, 1)
                elif isinstance(ev, h2.events.TrailersReceived):
                    trailers = ev.headers
                elif isinstance(ev, h2.events.StreamReset):
                    broken, done = "reset", True
                elif isinstance(ev, h2.events.StreamEnded):
                    done = True
            s.sendall(conn.data_to_send())
    return headers, frames, trailers, broken


CHUNK = wire.envelope(wire.chunk_message(b"abc"))
BODIES = {
    # name: pieces of a reply body the client's tests will want
    "unary at the limit": [wire.pad_to(b"\x0a\x01a", wire.MESSAGE_LIMIT)],
    "unary past the limit": [wire.pad_to(b"\x0a\x01a", wire.MESSAGE_LIMIT + 1)],
    "stream ended": [CHUNK, CHUNK, wire.end_stream()],
    "no END_STREAM": [CHUNK],
    "END_STREAM empty payload": [wire.end_stream(raw=b"")],
    "END_STREAM not JSON": [wire.end_stream(raw="{oops")],
    "END_STREAM error": [CHUNK, wire.end_stream_error("permission_denied", "no", metadata={"x": ["1"]})],
    "data after END_STREAM": [wire.end_stream(), CHUNK, b"\x00\x00"],
    "compressed flag": [wire.envelope(wire.chunk_message(b"z"), wire.FLAG_COMPRESSED), wire.end_stream()],
    "prefix announcing one past the limit": [wire.envelope(b"", length=wire.MESSAGE_LIMIT + 1)],
    "message at the limit, split": [*(lambda b: [b[:3], b[3:70000], b[70000:]])(wire.envelope(wire.chunk_of_size(wire.MESSAGE_LIMIT))), wire.end_stream()],
    "buffer cap": [wire.envelope(wire.chunk_of_size(wire.STREAM_BUFFER_CAP - 5 - 7)), wire.end_stream()],
    "truncated envelope": [CHUNK[:4]],
}


@pytest.mark.parametrize("name", list(BODIES))
def test_crafted_bodies_arrive_exactly(crafted_h1_server, crafted_h2_server, name):
    pieces = BODIES[name]
    whole = b"".join(pieces)
    reply = Crafted.stream(*pieces, encoding="identity")
    crafted_h1_server.script(reply)
    crafted_h2_server.script(reply)
    raw = h1_exchange(crafted_h1_server, b"req")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.split(b"\r\n") == [b"HTTP/1.1 200 OK", b"content-type: application/connect+proto",
                                   b"connect-content-encoding: identity", f"content-length: {len(whole)}".encode()]
    assert body == whole
    headers, frames, trailers, broken = h2_exchange(crafted_h2_server, b"req")
    assert headers == [(":status", "200"), ("content-type", "application/connect+proto"), ("connect-content-encoding", "identity")]
    assert b"".join(frames) == whole and trailers is None and broken is None
    if len(pieces) > 1 and max(map(len, pieces)) <= 16384:
        assert frames == pieces  # one DATA frame per piece
    for server, version in ((crafted_h1_server, "1.1"), (crafted_h2_server, "2")):
        (rec,) = server.requests
        assert (rec.method, rec.raw_path, rec.body, rec.http_version) == ("POST", "/p", b"req", version)


def test_crafted_unary_headers_and_error_replies(crafted_h1_server, crafted_h2_server):
    for server in (crafted_h1_server, crafted_h2_server):
        server.script(Crafted.unary(b"\x0a\x01a", content_type=None, encoding="gzip", headers=[("trailer-x-count", "2")]),
                      Crafted.unary(content_type=b"application/proto\x80"),
                      Crafted.unary_error("not_found", "gone"))
    assert h1_exchange(crafted_h1_server) == (b"HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\ntrailer-x-count: 2\r\n"
                                       b"content-length: 3\r\n\r\n\x0a\x01a")
    assert h1_exchange(crafted_h1_server) == b"HTTP/1.1 200 OK\r\ncontent-type: application/proto\x80\r\ncontent-length: 0\r\n\r\n"
    assert h1_exchange(crafted_h1_server) == (b'HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: 37\r\n\r\n'
                                       b'{"code":"not_found","message":"gone"}')
    h, frames, _t, _b = h2_exchange(crafted_h2_server)
    assert h == [(":status", "200"), ("content-encoding", "gzip"), ("trailer-x-count", "2")] and frames == [b"\x0a\x01a"]
    h, frames, _t, _b = h2_exchange(crafted_h2_server)
    assert h == [(":status", "200"), ("content-type", "application/proto\x80")] and b"".join(frames) == b""
    h, frames, _t, _b = h2_exchange(crafted_h2_server)
    assert h[0] == (":status", "404") and b"".join(frames) == b'{"code":"not_found","message":"gone"}'


def test_crafted_trailers_framing_and_cuts(crafted_h1_server, crafted_h2_server):
    end = wire.end_stream()
    # Trailers: chunked on HTTP/1.1, a trailing HEADERS frame on HTTP/2.
    for server in (crafted_h1_server, crafted_h2_server):
        server.script(Crafted.stream(CHUNK, end, trailers=[("grpc-status", "0")]))
    assert h1_exchange(crafted_h1_server).split(b"\r\n\r\n", 1)[1] == (
        f"{len(CHUNK):x}\r\n".encode() + CHUNK + b"\r\n" + f"{len(end):x}\r\n".encode() + end + b"\r\n0\r\ngrpc-status: 0\r\n\r\n")
    _h, frames, trailers, broken = h2_exchange(crafted_h2_server)
    assert b"".join(frames) == CHUNK + end and trailers == [("grpc-status", "0")] and broken is None
    # Close-delimited, and a content-length that promises more than comes.
    crafted_h1_server.script(Crafted.stream(CHUNK, framing="close"), Crafted.stream(CHUNK, content_length=100))
    head, _, body = h1_exchange(crafted_h1_server).partition(b"\r\n\r\n")
    assert b"connection: close" in head and b"content-length" not in head and body == CHUNK
    head, _, body = h1_exchange(crafted_h1_server).partition(b"\r\n\r\n")
    assert b"content-length: 100" in head and body == CHUNK
    # Broken off after 7 body bytes: the HTTP/1.1 connection closes, the HTTP/2
    # stream is reset (or the connection dropped).
    crafted_h1_server.script(Crafted.stream(CHUNK, end, cut_after=7))
    head, _, body = h1_exchange(crafted_h1_server).partition(b"\r\n\r\n")
    assert f"content-length: {len(CHUNK + end)}".encode() in head and body == (CHUNK + end)[:7]
    crafted_h2_server.script(Crafted.stream(CHUNK, end, cut_after=7), Crafted.stream(CHUNK, cut_after=3, cut="close"))
    _h, frames, _t, broken = h2_exchange(crafted_h2_server)
    assert b"".join(frames) == (CHUNK + end)[:7] and broken == "reset"
    _h, frames, _t, broken = h2_exchange(crafted_h2_server)
    assert b"".join(frames) == CHUNK[:3] and broken == "closed"


def test_crafted_replies_over_httpx(crafted_h1_server, crafted_h2_server):
    """An ordinary client sees the same; a handler can answer by request."""
    for server, kw in ((crafted_h1_server, {}), (crafted_h2_server, {"verify": ssl.create_default_context(cafile=crafted_h2_server.ca_file), "http2": True})):
        server.handler = lambda rec: Crafted.unary(rec.body[::-1])
        with httpx.Client(**kw) as c:
            r = c.post(server.url + "m", content=b"abc")
        assert (r.status_code, r.content, r.http_version) == (200, b"cba", "HTTP/2" if server.tls else "HTTP/1.1")
        assert server.requests[0].header("content-length") == "3"


# -- the fast server -----------------------------------------------------------------------
def test_fast_server_upload_download_metadata():
    with FastFsServer(chunk_size=1000) as server, httpx.Client() as c:
        url = lambda m: server.url + wire.method_path(m)[1:]  # noqa: E731
        data = os.urandom(10_243)
        sha = hashlib.sha256(data).hexdigest()
        for _ in range(2):  # the second upload reuses the connection's buffer and replaces the file
            body = (wire.envelope(pb.UploadFileRequest(path="a/b", content_sha256=sha).SerializeToString())
                    + wire.envelope(pb.UploadFileRequest(data=data).SerializeToString()))
            (flags, payload), end = wire.split_envelopes(c.post(url("UploadFile"), content=body).content)
        reply = pb.UploadFileResponse.FromString(payload)
        assert (reply.path, reply.file_size, reply.content_sha256, end) == ("/a/b", len(data), sha, (2, b"{}"))
        for off, length in ((None, None), (0, None), (5, None), (999, 2), (1000, 1000), (995, 3000), (10_240, 5), (10_243, None)):
            req = pb.DownloadFileRequest(path="/a/b")
            if off is not None:
                req.offset = off
            if length is not None:
                req.length = length
            envs = wire.split_envelopes(c.post(url("DownloadFile"), content=wire.envelope(req.SerializeToString())).content)
            start = off or 0
            stop = len(data) if length is None else min(len(data), start + length)
            assert envs[-1] == (2, b"{}") and all(len(p) <= 1005 for _f, p in envs[:-1])
            assert b"".join(pb.DownloadFileResponse.FromString(p).data for _f, p in envs[:-1]) == data[start:stop], (off, length)
        r = c.post(url("GetFileMetadata"), content=pb.GetFileMetadataRequest(path="/a/b").SerializeToString())
        assert pb.FileMetadata.FromString(r.content).file_size == len(data)
        r = c.post(url("DownloadFile"), content=wire.envelope(pb.DownloadFileRequest(path="/a/b", offset=10_244).SerializeToString()))
        assert b'"code":"out_of_range"' in r.content and r.status_code == 200
        assert c.post(url("DeleteFile"), content=pb.DeleteFileRequest(path="/a/b").SerializeToString()).status_code == 200
        r = c.post(url("GetFileMetadata"), content=pb.GetFileMetadataRequest(path="/a/b").SerializeToString())
        assert (r.status_code, r.json()["code"]) == (404, "not_found")
        r = c.post(url("CreateDirectory"), content=b"")
        assert (r.status_code, r.json()["code"]) == (501, "unimplemented")



def _fast_calls(server, c):
    url = lambda m: server.url + wire.method_path(m)[1:]  # noqa: E731

    def upload(path, data):
        body = (wire.envelope(pb.UploadFileRequest(path=path).SerializeToString())
                + wire.envelope(pb.UploadFileRequest(data=data).SerializeToString()))
        (_f, payload), end = wire.split_envelopes(c.post(url("UploadFile"), content=body).content)
        assert end == (2, b"{}") and pb.UploadFileResponse.FromString(payload).file_size == len(data)

    def download(path):
        envs = wire.split_envelopes(c.post(url("DownloadFile"), content=wire.envelope(
            pb.DownloadFileRequest(path=path).SerializeToString())).content)
        assert envs[-1] == (2, b"{}")
        return b"".join(pb.DownloadFileResponse.FromString(p).data for _f, p in envs[:-1])

    def delete(path):
        assert c.post(url("DeleteFile"), content=pb.DeleteFileRequest(path=path).SerializeToString()).status_code == 200

    return upload, download, delete


def test_fast_server_writes_over_retired_files_whole():
    """An upload written over a deleted or replaced file (larger or smaller,
    never read) reads back as itself, with nothing of the old one after it,
    and the retired files do not pile up."""
    with FastFsServer(chunk_size=1000) as server, httpx.Client() as c:
        upload, download, delete = _fast_calls(server, c)
        last = {}
        for n, sizes in enumerate(((70_000, 50_000, 10), (10, 20, 50_001), (30_000, 0), (0, 999, 1000, 1001))):
            path = f"/seq{n}"
            for size in sizes:  # each replaces the last, unread
                last[path] = os.urandom(size)
                upload(path, last[path])
                assert len(os.listdir(server._dir)) <= n + 2  # the ones read so far, this one, one spare
            assert download(path) == last[path], sizes
        upload("/unread", os.urandom(40_000))
        delete("/unread")
        upload("/over-deleted", b"xyz")
        assert download("/over-deleted") == b"xyz"
        assert {p: download(p) for p in last} == last  # the files read stayed as they were


def test_fast_server_never_writes_over_a_file_being_downloaded():
    """A download's bytes that the client has not read yet (the server still
    in `sendfile`, or its pages on the socket) keep the file's content though
    the file is deleted and another upload stored meanwhile."""
    with FastFsServer() as server, httpx.Client() as c:
        upload, _download, delete = _fast_calls(server, c)
        old, new = os.urandom(8 << 20), os.urandom(8 << 20)
        upload("/old", old)
        req = wire.envelope(pb.DownloadFileRequest(path="/old").SerializeToString())
        with socket.create_connection((server.host, server.port)) as s:
            s.sendall(f"POST {wire.method_path('DownloadFile')} HTTP/1.1\r\nhost: x\r\n"
                      f"content-length: {len(req)}\r\n\r\n".encode() + req)
            got = s.recv(1 << 16)
            delete("/old")
            upload("/new", new)
            while b"\r\n\r\n" not in got:
                got += s.recv(1 << 16)
            head, _, got = got.partition(b"\r\n\r\n")
            length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
            while len(got) < length:
                more = s.recv(1 << 20)
                assert more
                got += more
        envs = wire.split_envelopes(got)
        assert b"".join(pb.DownloadFileResponse.FromString(p).data for _f, p in envs[:-1]) == old


# -- the wire helpers -----------------------------------------------------------------------
@pytest.mark.parametrize("size", [3, 129, 130, 131, 16_386, 16_387, wire.MESSAGE_LIMIT, wire.MESSAGE_LIMIT + 1, wire.STREAM_BUFFER_CAP])
def test_sized_messages_are_exact_and_decode(size):
    chunk = wire.chunk_of_size(size)
    assert len(chunk) == size and pb.DownloadFileResponse.FromString(chunk).data[:1] == b"a"
    padded = wire.pad_to(pb.FileMetadata(path="/p").SerializeToString(), size + 4)
    assert len(padded) == size + 4 and pb.FileMetadata.FromString(padded).path == "/p"


def test_envelope_helpers():
    assert wire.envelope(b"ab") == b"\x00\x00\x00\x00\x02ab"
    assert wire.envelope(b"", length=wire.MESSAGE_LIMIT + 1, flags=1) == b"\x01\x00\x40\x00\x01"
    assert wire.end_stream() == b"\x02\x00\x00\x00\x02{}"
    assert wire.end_stream_error("not_found") == b'\x02\x00\x00\x00\x1e{"error":{"code":"not_found"}}'
    assert wire.split_envelopes(wire.envelope(b"x") + wire.end_stream()) == [(0, b"x"), (2, b"{}")]
    with pytest.raises(ValueError):
        wire.split_envelopes(b"\x00\x00\x00\x00\x05abc")
    assert wire.varint(-1) == b"\xff" * 9 + b"\x01"
    assert wire.STREAM_BUFFER_CAP == 4_259_850
