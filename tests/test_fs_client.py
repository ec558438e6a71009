"""FileServiceClient against the in-memory file service, over HTTP/1.1 and
HTTP/2 with TLS: every method, the errors with the server's Connect codes,
the argument conversions and the read-only result classes."""
from __future__ import annotations

import hashlib
import pathlib
import threading

import pytest

pytest.importorskip("connectrpc")

import _client  # noqa: E402

from tests.servers.fs_server import FsServer  # noqa: E402

FAMILY = ["FileServiceError", "UploadFileResponse", "FileMetadata", "DirectoryMetadata", "DirectoryEntry",
          "ListDirectoryContentsResponse", "FileServiceClient"]
RESULTS = FAMILY[1:6]
PREFIX = "Files service request failed: "


@pytest.fixture(scope="module", params=["h1", "h2-tls"])
def _fs(request):
    with FsServer(tls=request.param == "h2-tls") as server:
        yield server


@pytest.fixture
def fs(_fs, monkeypatch):
    """The server, reset, and a client of it (trusting its CA over TLS)."""
    if _fs.tls:
        monkeypatch.setenv("SSL_CERT_FILE", _fs.ca_file)
    _fs.reset()
    yield _fs, _client.FileServiceClient(_fs.url)
    _fs.reset()


def fails(code):
    return pytest.raises(_client.FileServiceError, match="^" + PREFIX + code)


# -- registration and classes -------------------------------------------------------------

def test_the_family_stands_last_in_all():
    assert _client.__all__[-7:] == FAMILY
    e = _client.FileServiceError
    assert e.__qualname__ == "FileServiceError" and e.__module__ == "file_service_client"
    assert e.__bases__ == (Exception,)
    assert e.__doc__ == "A Files service client request failed."
    assert _client.FileServiceClient.__text_signature__ == "(base_url, token=None)"
    assert [m for m in vars(_client.FileServiceClient) if not m.startswith("__")] == [
        "upload_file", "download_file", "delete_file", "get_file_metadata", "create_directory",
        "delete_directory", "list_directory_contents", "list_directory_stream", "get_directory_metadata"]


@pytest.mark.parametrize("name", RESULTS)
def test_result_classes_cannot_be_made_or_extended(name):
    cls = getattr(_client, name)
    assert cls.__module__ == "builtins" and cls.__doc__ is None
    for args in [(), ("x",)]:
        with pytest.raises(TypeError, match=rf"^cannot create 'builtins\.{name}' instances$"):
            cls(*args)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# -- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("args, kind, text", [
    ((), TypeError, "FileServiceClient.__new__() missing 1 required positional argument: 'base_url'"),
    ((1,), TypeError, "argument 'base_url': 'int' object is not an instance of 'str'"),
    ((None,), TypeError, "argument 'base_url': 'None' is not an instance of 'str'"),
    (("http://h/", 1), TypeError, "argument 'token': 'int' object is not an instance of 'str'"),
    (("",), _client.FileServiceError, "relative URL without a base"),
    (("h/x",), _client.FileServiceError, "relative URL without a base"),
    (("http://h:99999/",), _client.FileServiceError, "invalid port number"),
])
def test_constructor_errors(args, kind, text):
    with pytest.raises(kind) as e:
        _client.FileServiceClient(*args)
    assert str(e.value) == text


def test_construction_sends_nothing_and_accepts_any_well_formed_url():
    _client.FileServiceClient("http://127.0.0.1:9/", token="")
    _client.FileServiceClient(base_url="HTTPS://EXAMPLE.com:443/a#frag", token=None)


# -- the methods --------------------------------------------------------------------------

def test_upload_then_metadata_download_and_delete(fs):
    server, client = fs
    data = bytes(range(256)) * 10
    r = client.upload_file("/d/a.bin", data, content_type="application/x-test")
    assert isinstance(r, _client.UploadFileResponse)
    assert (r.path, r.file_size, r.etag) == ("/d/a.bin", len(data), hashlib.md5(data).hexdigest())
    assert r.content_sha256 == hashlib.sha256(data).hexdigest()

    m = client.get_file_metadata("/d/a.bin")
    assert (m.path, m.file_size, m.content_type, m.etag) == ("/d/a.bin", len(data), "application/x-test", r.etag)
    assert isinstance(m.last_modified, int) and m.last_modified > 0

    assert client.download_file("/d/a.bin") == data
    assert client.download_file("/d/a.bin", offset=10, length=5) == data[10:15]
    assert client.download_file("/d/a.bin", 2550) == data[2550:]

    assert client.delete_file("/d/a.bin") is None
    with fails("not_found"):
        client.get_file_metadata("/d/a.bin")


def test_download_of_many_chunks_and_of_an_empty_file(fs):
    server, client = fs
    server.chunk_size = 1000
    data = bytes(i % 251 for i in range(10_500))
    server.put_file("/big", data)
    assert client.download_file("/big") == data
    server.put_file("/empty", b"")
    assert client.download_file("/empty") == b""


def test_large_data_both_ways_in_messages_at_the_limit(fs):
    server, client = fs
    server.chunk_size = (4 << 20) - 5  # every download message exactly at the 4 MiB limit
    data = (bytes(range(251)) * ((9 << 20) // 251 + 1))[: (9 << 20) + 7]
    for kind in (bytes, bytearray):
        assert client.upload_file("/max", kind(data)).file_size == len(data)
        assert server.store.files["/max"].data == data
        assert client.download_file("/max") == data
    assert client.download_file("/max", offset=5, length=4 << 20) == data[5:5 + (4 << 20)]


def test_upload_sends_two_messages_the_options_first(fs):
    server, client = fs
    client.upload_file(path="/k", data=b"xyz", if_etag=None)
    client.upload_file(path="/e", data=b"")
    assert server.store.files["/e"].data == b""
    with fails("failed_precondition"):
        client.upload_file(path="/k", data=b"new", if_etag="nope")
    with fails("already_exists"):
        client.upload_file("/k", b"new", if_not_exists=True)
    with fails("invalid_argument"):
        client.upload_file("/k", b"new", content_sha256="00")
    assert server.store.files["/k"].data == b"xyz"


class LyingLength:
    """A sequence whose length is absurd or fails; only its items count."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if self.length is None:
            raise RuntimeError("no length")
        return self.length

    def __getitem__(self, i):
        return b"ok"[i]


@pytest.mark.parametrize("data, stored", [
    (LyingLength(2**40), b"ok"),
    (LyingLength(None), b"ok"),
    (b"hi", b"hi"),
    (bytearray(b"hi"), b"hi"),
    ([104, 105], b"hi"),
    ((104, True), b"h\x01"),
    (memoryview(b"hi"), b"hi"),
])
def test_upload_data_kinds(fs, data, stored):
    server, client = fs
    client.upload_file("/f", data)
    assert server.store.files["/f"].data == stored


def test_directories_and_listings(fs):
    server, client = fs
    d = client.create_directory("/top")
    assert isinstance(d, _client.DirectoryMetadata) and d.path == "/top"
    for name in ["c", "a", "b"]:
        server.put_file(f"/top/{name}", name.encode())
    client.create_directory("/top/sub")
    server.put_file("/top/sub/x", b"12345")
    g = client.get_directory_metadata("/top")
    assert g.path == "/top" and isinstance(g.last_modified, int)

    entries = client.list_directory_stream("/top")
    assert [e.path for e in entries] == ["/top/a", "/top/b", "/top/c", "/top/sub"]
    assert [e.is_directory for e in entries] == [False, False, False, True]
    assert entries[0].file_size == 1
    deep = client.list_directory_stream("/top", recursive=True, start_after="/top/b", max_results=3)
    assert [e.path for e in deep] == ["/top/c", "/top/sub", "/top/sub/x"]
    assert client.list_directory_stream("/top/sub/", True, None, None)[0].file_size == 5

    server.page_size = 2
    page = client.list_directory_contents("/top")
    assert [e.path for e in page.contents] == ["/top/a", "/top/b"]
    assert page.next_page_token is not None
    rest = client.list_directory_contents("/top", page_token=page.next_page_token)
    assert [e.path for e in rest.contents] == ["/top/c", "/top/sub"]
    assert rest.next_page_token is None
    assert [e.path for e in client.list_directory_contents("/top", 1, "").contents] == ["/top/a"]

    # Each read of contents is a new list of new entries.
    first, second = page.contents, page.contents
    assert first is not second and first[0] is not second[0]
    first.append(1)
    assert len(page.contents) == 2

    with fails("failed_precondition"):
        client.delete_directory("/top")
    client.delete_file("/top/sub/x")
    assert client.delete_directory("/top/sub") is None
    with fails("not_found"):
        client.get_directory_metadata("/top/sub")


def test_empty_directory(fs):
    server, client = fs
    client.create_directory("/e")
    assert client.list_directory_stream("/e") == []
    page = client.list_directory_contents("/e")
    assert page.contents == [] and page.next_page_token is None


def test_threads_share_one_client(fs):
    server, client = fs
    server.put_file("/t", b"shared")
    got, errors = [], []

    def work():
        try:
            for _ in range(5):
                got.append(client.download_file("/t"))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and got == [b"shared"] * 40


def test_results_are_read_only(fs):
    server, client = fs
    server.put_file("/r", b"x")
    m = client.get_file_metadata("/r")
    with pytest.raises(AttributeError):
        m.path = "y"
    with pytest.raises(AttributeError):
        m.extra = 1
    with pytest.raises(AttributeError):
        del m.etag
    assert m == m and m != client.get_file_metadata("/r")  # identity equality


# -- errors -------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda c: c.get_file_metadata("/missing"),
    lambda c: c.download_file("/missing"),
    lambda c: c.list_directory_stream("/missing"),
    lambda c: c.list_directory_contents("/missing"),
    lambda c: c.delete_file("/missing"),
])
def test_not_found_keeps_its_code_in_unary_and_streaming_calls(fs, call):
    server, client = fs
    with fails("not_found"):
        call(client)


@pytest.mark.parametrize("method, call", [
    ("GetFileMetadata", lambda c: c.get_file_metadata("/a")),
    ("UploadFile", lambda c: c.upload_file("/a", b"x")),
    ("DownloadFile", lambda c: c.download_file("/a")),
    ("ListDirectoryStream", lambda c: c.list_directory_stream("/")),
    ("CreateDirectory", lambda c: c.create_directory("/x")),
])
def test_server_errors_reach_the_caller_with_code_and_message(fs, method, call):
    server, client = fs
    server.put_file("/a", b"x")
    server.fail_next("permission_denied", "no entry", method=method)
    with pytest.raises(_client.FileServiceError) as e:
        call(client)
    assert str(e.value) == PREFIX + "permission_denied: no entry"


def test_token_is_sent_as_bearer(fs):
    server, client = fs
    server.require_token("s3cret")
    with fails("unauthenticated"):
        client.create_directory("/x")
    ok = _client.FileServiceClient(server.url, "s3cret")
    assert ok.create_directory("/x").path == "/x"


def test_a_token_that_is_no_header_value_fails_the_call_only(fs):
    server, client = fs
    bad = _client.FileServiceClient(server.url, "a\r\nx-injected: 1")
    with pytest.raises(_client.FileServiceError):
        bad.create_directory("/x")
    assert server.requests == []
    assert client.create_directory("/x").path == "/x"


def test_a_server_that_is_gone_is_unavailable():
    client = _client.FileServiceClient("http://127.0.0.1:9/")
    with pytest.raises(_client.FileServiceError, match="^" + PREFIX + "unavailable: request failed"):
        client.delete_file("/a")


# -- argument conversion ------------------------------------------------------------------

C = _client.FileServiceClient("http://127.0.0.1:9/")


@pytest.mark.parametrize("call, kind, text", [
    (lambda: C.upload_file("/a"), TypeError,
     "FileServiceClient.upload_file() missing 1 required positional argument: 'data'"),
    (lambda: C.upload_file(), TypeError,
     "FileServiceClient.upload_file() missing 2 required positional arguments: 'path' and 'data'"),
    (lambda: C.upload_file(*range(8)), TypeError,
     "FileServiceClient.upload_file() takes from 2 to 7 positional arguments but 8 were given"),
    (lambda: C.delete_file("a", "b"), TypeError,
     "FileServiceClient.delete_file() takes 1 positional arguments but 2 were given"),
    (lambda: C.list_directory_contents("/", limit=1), TypeError,
     "FileServiceClient.list_directory_contents() got an unexpected keyword argument 'limit'"),
    (lambda: C.get_file_metadata("/", path="/"), TypeError,
     "FileServiceClient.get_file_metadata() got multiple values for argument 'path'"),
    (lambda: C.upload_file("/a", "text"), TypeError, "argument 'data': Can't extract `str` to `Vec`"),
    (lambda: C.upload_file("/a", None), TypeError, "argument 'data': 'None' is not an instance of 'Sequence'"),
    (lambda: C.upload_file("/a", 5), TypeError, "argument 'data': 'int' object is not an instance of 'Sequence'"),
    (lambda: C.upload_file("/a", [256]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: C.upload_file("/a", [-1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: C.upload_file("/a", [2**70]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: C.upload_file("/a", b"", if_not_exists=1), TypeError,
     "argument 'if_not_exists': 'int' object is not an instance of 'bool'"),
    (lambda: C.list_directory_stream("/", recursive=None), TypeError,
     "argument 'recursive': 'None' is not an instance of 'bool'"),
    (lambda: C.list_directory_contents("/", max_results=2**31), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: C.get_file_metadata(pathlib.PurePosixPath("/a")), TypeError,
     "argument 'path': 'PurePosixPath' object is not an instance of 'str'"),
    (lambda: C.delete_file(None), TypeError, "argument 'path': 'None' is not an instance of 'str'"),
])
def test_argument_errors_send_nothing(call, kind, text):
    with pytest.raises(kind) as e:
        call()
    assert str(e.value) == text


def test_item_that_is_not_an_integer_names_data_and_offset_is_integer_like():
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        C.upload_file("/a", [1.5])
    with pytest.raises(TypeError, match=r"^argument 'offset': "):
        C.download_file("/a", offset=1.5)
    with pytest.raises(OverflowError):
        C.download_file("/a", length=2**63)


def test_optional_values_are_sent_as_given(fs):
    server, client = fs
    server.put_file("/a", b"0123456789")
    assert client.download_file("/a", offset=True, length=2) == b"12"
    with fails("invalid_argument"):
        client.download_file("/a", offset=-5)
    with fails("invalid_argument"):
        client.list_directory_contents("/", max_results=-1)


# -- crafted replies ----------------------------------------------------------------------

from tests.servers import connect_wire as wire  # noqa: E402
from tests.servers.crafted_server import Crafted, CraftedServer  # noqa: E402


@pytest.fixture(scope="module", params=["h1", "h2-tls"])
def _crafted(request):
    with CraftedServer(tls=request.param == "h2-tls") as s:
        yield s


@pytest.fixture
def crafted(_crafted, monkeypatch):
    if _crafted.ca_file:
        monkeypatch.setenv("SSL_CERT_FILE", _crafted.ca_file)
    _crafted.reset()
    yield _crafted, _client.FileServiceClient(_crafted.url)
    _crafted.reset()


META = wire.field_bytes(1, "/m") + wire.field_varint(2, 7)
ENTRY = wire.field_bytes(1, "/e")
UPLOADED = wire.envelope(wire.field_bytes(1, "/u"))
END = wire.end_stream()


def chunk(data):
    return wire.envelope(wire.chunk_message(data))


class Err(str):
    """The expected error text after the family's prefix (a prefix of it)."""


# (name, method call, reply, expected value or Err)
CRAFTED = [
    ("unary without a content type", "meta", Crafted.unary(META, content_type=None), ("/m", 7)),
    ("unary with unknown fields", "meta", Crafted.unary(META + wire.field_varint(99, 1)), ("/m", 7)),
    ("unary compressed", "meta", Crafted.unary(META, encoding="gzip"), Err("internal")),
    ("unary identity encoding", "meta", Crafted.unary(META, encoding="identity"), ("/m", 7)),
    ("unary bad UTF-8", "meta", Crafted.unary(wire.field_bytes(1, b"\xff")),
     Err("internal: failed to decode response: invalid UTF-8 in string field")),
    ("unary wire type mismatch", "meta", Crafted.unary(b"\x11" + b"\0" * 8),
     Err("internal: failed to decode response: wire type mismatch on field 2: expected 0, got 1")),
    ("unary at the limit", "meta", Crafted.unary(wire.pad_to(META, wire.MESSAGE_LIMIT)), ("/m", 7)),
    ("unary past the limit", "meta", Crafted.unary(wire.pad_to(META, wire.MESSAGE_LIMIT + 1)),
     Err("resource_exhausted")),
    ("unary Connect error", "meta", Crafted.unary_error("not_found", "gone"), Err("not_found: gone")),
    ("unary 404 without a body", "meta", Crafted(status=404, body=b""), Err("unimplemented")),
    ("unary 401 without a body", "meta", Crafted(status=401, body=b""), Err("unauthenticated")),
    ("delete with unknown fields", "delete", Crafted.unary(wire.field_varint(3, 1)), None),
    ("download in pieces", "download", Crafted.stream(chunk(b"abc")[:2], chunk(b"abc")[2:] + chunk(b"abc"), END),
     b"abcabc"),
    ("download of chunks 3, 0, 2", "download", Crafted.stream(chunk(b"abc"), chunk(b""), chunk(b"de"), END), b"abcde"),
    ("download of END_STREAM only", "download", Crafted.stream(END), b""),
    ("download chunk at the limit", "download", Crafted.stream(wire.envelope(wire.chunk_of_size(wire.MESSAGE_LIMIT)), END),
     b"a" * (wire.MESSAGE_LIMIT - 5)),
    ("download chunk past the limit", "download",
     Crafted.stream(wire.envelope(wire.chunk_of_size(wire.MESSAGE_LIMIT + 1)), END),
     Err("resource_exhausted: message size 4194305 exceeds limit 4194304")),
    ("download compressed under identity", "download", Crafted.stream(wire.envelope(wire.chunk_message(b"z"), flags=1), END,
                                                                        encoding="identity"), b"z"),
    ("download compressed under gzip", "download", Crafted.stream(wire.envelope(wire.chunk_message(b"z"), flags=1), END,
                                                                    encoding="gzip"),
     Err("internal: unsupported compression encoding: gzip")),
    ("download error after chunks", "download", Crafted.stream(chunk(b"abc"), wire.end_stream_error("data_loss", "x")),
     Err("data_loss: x")),
    ("download without END_STREAM", "download", Crafted.stream(chunk(b"abc")),
     Err("internal: Connect streaming response ended without END_STREAM envelope")),
    ("download bad chunk", "download", Crafted.stream(wire.envelope(b"\x0a\x05a"), END),
     Err("internal: failed to decode response: unexpected end of buffer")),
    ("listing in order with duplicates and an empty entry", "list",
     Crafted.stream(wire.envelope(ENTRY), wire.envelope(b""), wire.envelope(ENTRY), END), ["/e", "", "/e"]),
    ("listing of END_STREAM only", "list", Crafted.stream(END), []),
    ("listing error after entries", "list", Crafted.stream(wire.envelope(ENTRY), wire.end_stream_error("aborted")),
     Err("aborted")),
    ("upload reply", "upload", Crafted.stream(UPLOADED, END), "/u"),
    ("upload reply of status 201 with bytes after END_STREAM", "upload",
     Crafted.stream(UPLOADED, END, b"junk", status=201), "/u"),
    ("upload reply of END_STREAM only", "upload", Crafted.stream(END),
     Err("unimplemented: client streaming response contains no data messages")),
    ("upload reply of two messages", "upload", Crafted.stream(UPLOADED, UPLOADED, END),
     Err("unimplemented: client streaming response contains multiple data messages")),
    ("upload reply without END_STREAM", "upload", Crafted.stream(UPLOADED),
     Err("internal: Connect streaming response ended without END_STREAM envelope")),
    ("upload reply with an error", "upload", Crafted.stream(UPLOADED, wire.end_stream_error("not_found", "no")),
     Err("not_found: no")),
    ("upload reply compressed under gzip", "upload",
     Crafted.stream(wire.envelope(wire.field_bytes(1, "/u"), flags=1), END, encoding="gzip"),
     Err("internal: unsupported compression encoding: gzip")),
]

CALLS = {
    "meta": lambda c: (lambda m: (m.path, m.file_size))(c.get_file_metadata("/m")),
    "delete": lambda c: c.delete_file("/m"),
    "download": lambda c: c.download_file("/d"),
    "list": lambda c: [e.path for e in c.list_directory_stream("/")],
    "upload": lambda c: c.upload_file("/u", b"data").path,
}


@pytest.mark.parametrize("name, call, reply, expected", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_replies(crafted, name, call, reply, expected):
    server, client = crafted
    server.script(reply)
    if isinstance(expected, Err):
        with pytest.raises(_client.FileServiceError) as e:
            CALLS[call](client)
        assert str(e.value).startswith(PREFIX + expected), str(e.value)
    else:
        assert CALLS[call](client) == expected


SVC = "/dezudad.file_service.v1.FilesService/GetFileMetadata"


@pytest.mark.parametrize("suffix, path, query", [
    ("", SVC, ""),
    ("api", "/api" + SVC, ""),
    ("api/", "/api" + SVC, ""),
    ("api//", "/api" + SVC, ""),
    ("api?q=1", "/api/", "q=1" + SVC),
    ("api/#frag", "/api" + SVC, ""),
])
def test_request_path_below_the_base_url(crafted, suffix, path, query):
    server, _ = crafted
    server.script(Crafted.unary(META))
    _client.FileServiceClient(server.url + suffix).get_file_metadata("/m")
    (rec,) = server.requests
    assert (rec.method, rec.raw_path, rec.raw_query) == ("POST", path, query)
    assert rec.header("content-type") == wire.UNARY_CONTENT_TYPE
    assert rec.header("connect-protocol-version") == "1"
    for absent in ["connect-timeout-ms", "content-encoding", "accept-encoding", "connect-accept-encoding",
                   "authorization"]:
        assert rec.header(absent) is None, absent


@pytest.mark.parametrize("path, data, body", [
    ("a", b"", bytes.fromhex("0000000003 0a0161 0000000000")),
    ("", b"", bytes(10)),
    ("a", b"x" * 300, bytes.fromhex("0000000003 0a0161 000000012f 1aac02") + b"x" * 300),
])
def test_upload_body_bytes(crafted, path, data, body):
    server, client = crafted
    server.script(Crafted.stream(UPLOADED, END))
    client.upload_file(path, data)
    assert server.requests[0].body == body


def test_upload_body_is_two_envelopes_built_from_the_data(crafted):
    server, client = crafted
    server.script(Crafted.stream(wire.envelope(wire.field_bytes(1, "/u")), wire.end_stream()))
    data = bytes(range(256)) * 4
    client.upload_file("/u", data, content_type="t", if_not_exists=True)
    (rec,) = server.requests
    assert rec.header("content-type") == wire.STREAM_CONTENT_TYPE
    assert wire.split_envelopes(rec.body) == [
        (0, wire.field_bytes(1, "/u") + wire.field_bytes(2, "t") + wire.field_varint(6, 1)),
        (0, wire.field_bytes(3, data)),
    ]
