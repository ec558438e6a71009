"""Bytes of the Connect protocol and of protobuf messages, for crafting replies
and reading requests in tests.

Envelopes: one flags byte (0x01 compressed, 0x02 END_STREAM), the payload's
length as 4 bytes big-endian, the payload. `envelope` can announce a length
other than the payload's, `end_stream` writes the END_STREAM envelope of a
JSON object (or of any raw payload), `split_envelopes` reads a request body.

Protobuf: `varint`, `tag`, `field_bytes`, `field_varint`, and `pad_to`, which
appends an unknown length-delimited field so that a message is exactly a given
number of bytes long (decoders keep or skip it, so the message still decodes
as any reply type).
"""
from __future__ import annotations

import json
import struct
from typing import Any, Iterable

# Limits of the client's reply reading.
MESSAGE_LIMIT = 4_194_304  # largest reply message (and unary reply body)
STREAM_BUFFER_CAP = MESSAGE_LIMIT + 65_546  # 4,259,850: streamed bytes buffered at once / upload reply body

FLAG_COMPRESSED = 0x01
FLAG_END_STREAM = 0x02

UNARY_CONTENT_TYPE = "application/proto"
STREAM_CONTENT_TYPE = "application/connect+proto"
SERVICE = "dezudad.file_service.v1.FilesService"

# The sixteen Connect codes, in the order of their numbers 1 to 16.
CODES = (
    "canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found", "already_exists",
    "permission_denied", "resource_exhausted", "failed_precondition", "aborted", "out_of_range",
    "unimplemented", "internal", "unavailable", "data_loss", "unauthenticated",
)

# HTTP statuses of Connect unary errors, as the protocol pairs them.
CODE_STATUS = {
    "canceled": 499, "unknown": 500, "invalid_argument": 400, "deadline_exceeded": 504,
    "not_found": 404, "already_exists": 409, "permission_denied": 403, "resource_exhausted": 429,
    "failed_precondition": 400, "aborted": 409, "out_of_range": 400, "unimplemented": 501,
    "internal": 500, "unavailable": 503, "data_loss": 500, "unauthenticated": 401,
}


def method_path(method: str, prefix: str = "/") -> str:
    """The request path of an RPC under a base path: "/<service>/<method>"."""
    return prefix.rstrip("/") + f"/{SERVICE}/{method}"


# -- envelopes -------------------------------------------------------------------
def envelope(payload: bytes = b"", flags: int = 0, length: int | None = None) -> bytes:
    """One envelope; `length` announces another length than the payload's
    (a prefix that lies, or a prefix alone with `payload` empty)."""
    n = len(payload) if length is None else length
    return struct.pack(">BI", flags, n) + payload


def end_stream_json(error: dict | None = None, metadata: dict | None = None, **extra: Any) -> bytes:
    """The END_STREAM payload: a JSON object with the members given."""
    obj: dict[str, Any] = {}
    if error is not None:
        obj["error"] = error
    if metadata is not None:
        obj["metadata"] = metadata
    obj.update(extra)
    return json.dumps(obj, separators=(",", ":")).encode()


def error_object(code: str | None = None, message: str | None = None, details: list | None = None) -> dict:
    """A Connect error object (members left out when None)."""
    obj: dict[str, Any] = {}
    if code is not None:
        obj["code"] = code
    if message is not None:
        obj["message"] = message
    if details is not None:
        obj["details"] = details
    return obj


def end_stream(error: dict | None = None, metadata: dict | None = None, *, raw: bytes | str | None = None,
               flags: int = FLAG_END_STREAM) -> bytes:
    """The END_STREAM envelope: of `raw` (any payload, b"" for an empty one) when
    given, else of the JSON object with `error` and `metadata`."""
    if raw is not None:
        payload = raw.encode() if isinstance(raw, str) else raw
    else:
        payload = end_stream_json(error, metadata)
    return envelope(payload, flags)


def end_stream_error(code: str | None, message: str | None = None, **kw: Any) -> bytes:
    """The END_STREAM envelope of an error."""
    return end_stream(error_object(code, message, kw.pop("details", None)), **kw)


def unary_error_body(code: str, message: str | None = None) -> bytes:
    """The JSON body of a Connect unary error reply."""
    return json.dumps(error_object(code, message), separators=(",", ":")).encode()


def split_envelopes(body: bytes) -> list[tuple[int, bytes]]:
    """(flags, payload) of every envelope of a whole body; ValueError when the
    body does not end at an envelope boundary."""
    out = []
    i = 0
    while i < len(body):
        if len(body) - i < 5:
            raise ValueError(f"{len(body) - i} bytes left, less than an envelope prefix")
        flags, n = struct.unpack_from(">BI", body, i)
        if len(body) - i - 5 < n:
            raise ValueError(f"envelope announces {n} bytes, {len(body) - i - 5} left")
        out.append((flags, body[i + 5 : i + 5 + n]))
        i += 5 + n
    return out


# -- protobuf wire bytes -----------------------------------------------------------
def varint(n: int) -> bytes:
    """A varint; negative numbers as their 64-bit two's complement (ten bytes)."""
    if n < 0:
        n += 1 << 64
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tag(field: int, wire_type: int) -> bytes:
    return varint(field << 3 | wire_type)


def field_bytes(field: int, data: bytes | str) -> bytes:
    """A length-delimited field (string, bytes, message)."""
    if isinstance(data, str):
        data = data.encode()
    return tag(field, 2) + varint(len(data)) + data


def field_varint(field: int, value: int) -> bytes:
    return tag(field, 0) + varint(value)


def pad_to(message: bytes, total: int, field: int = 15) -> bytes:
    """`message` followed by unknown fields numbered `field` (one length-delimited
    field of 0x00 bytes, plus a varint field 0 where no single field has the exact
    length) so that the result is exactly `total` bytes."""
    head = tag(field, 2)
    filler = tag(field, 0) + b"\x00"
    while True:
        room = total - len(message) - len(head)
        if room < 1:
            raise ValueError(f"cannot pad a message to {total} bytes")
        # The data length whose varint prefix fits the room left.
        for width in range(1, 11):
            n = room - width
            if n >= 0 and len(varint(n)) == width:
                return message + head + varint(n) + bytes(n)
        message += filler


def chunk_message(data: bytes) -> bytes:
    """A DownloadFileResponse holding `data` (field 1)."""
    return field_bytes(1, data) if data else b""


def chunk_of_size(total: int, fill: int = 0x61) -> bytes:
    """A DownloadFileResponse that is exactly `total` bytes long, its data made of
    `fill` bytes (padded with an unknown field at the few sizes no single field
    has); `total` 0 is the empty message."""
    if total == 0:
        return b""
    for width in range(1, 11):
        n = total - 1 - width
        if n >= 0 and len(varint(n)) == width:
            return b"\x0a" + varint(n) + bytes([fill]) * n
    return pad_to(b"\x0a\x01" + bytes([fill]), total)


def envelopes(payloads: Iterable[bytes], flags: int = 0) -> bytes:
    """Data envelopes of every payload, one after another."""
    return b"".join(envelope(p, flags) for p in payloads)
