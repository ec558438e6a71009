#!/usr/bin/env python3
"""The file-service client's upload and download beside the curl tool, in the
same run, against the same loopback server.

The server is tests/servers/fs_fast_server.py in its own process (plain
HTTP/1.1; downloads are one `sendfile` of a prepared reply, uploads are read
into one reused buffer), so that the server is not what is measured. Each
measurement runs in a fresh process:

- the client: a child interpreter that makes the payload first (for the
  upload), reads its VmHWM, runs `FileServiceClient.upload_file` or
  `download_file` once, and reads VmHWM again; the growth is the call's peak;
- curl: `curl --data-binary @file` of the prepared request body (the
  UploadFile envelopes: the path message, then the data message; or the
  DownloadFile request) with the reply written to a file or /dev/null (an
  upload body over 1 GiB, which the curl tool will not load into memory, is
  streamed from its file with `-T` instead); its
  time is curl's own `time_total`, its peak the process's maximum resident
  size (from wait4), which has no caller's data to leave out.

Before each upload (of either side) the uploaded file is deleted, so that no
upload pays for releasing the one before it; the server keeps the deleted
file's pages and its body buffer for the next upload, and one unmeasured
upload before the rounds leaves them in place, so that every measured upload
finds the server as the one before it did.

Prints, per direction, every round's times and the best of them as throughput, the ratio
client / curl, and the peak growth beside the payload size, with the
targets: throughput at least 90% of curl's both ways; a download's peak
growth at most the payload plus 64 MB; an upload's at most 64 MB beyond the
caller's own data (which exists before the call).

    CLIENT_BUILD_DIR=build python3 bench/fs_client.py [--size 1G] [--rounds 3]

`--size 64M` makes a quick run.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
if not os.path.isabs(BUILD):
    BUILD = os.path.join(ROOT, BUILD)

SERVICE = "dezudad.file_service.v1.FilesService"
MB = 1 << 20
SLACK = 64 * MB  # the memory targets' allowance


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    t = text.strip().upper().rstrip("B").rstrip("I")
    if t and t[-1] in units:
        return int(float(t[:-1]) * units[t[-1]])
    return int(t)


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(field: int, value: bytes) -> bytes:
    return varint(field << 3 | 2) + varint(len(value)) + value


def envelope_head(n: int) -> bytes:
    return b"\x00" + n.to_bytes(4, "big")


def payload(size: int) -> bytes:
    """`size` bytes that are really written (not zero pages that cost no memory)."""
    block = bytes(range(256)) * 4096  # 1 MiB
    whole, rest = divmod(size, len(block))
    return b"".join([block] * whole + [block[:rest]])  # allocated once: no transient copy raises the baseline


def vm_hwm() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


# -- the client's side, in a child interpreter ------------------------------------
def child(args: argparse.Namespace) -> None:
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import _client

    client = _client.FileServiceClient(args.url)
    client.get_file_metadata("/bench/down.bin")  # the runtime started and a connection open before measuring
    if args.child == "upload":
        data = payload(args.size)
        before = vm_hwm()
        t = time.perf_counter()
        reply = client.upload_file(args.path, data)
        seconds = time.perf_counter() - t
        assert reply.file_size == args.size, reply.file_size
    else:
        before = vm_hwm()
        t = time.perf_counter()
        data = client.download_file(args.path)
        seconds = time.perf_counter() - t
        assert len(data) == args.size, len(data)
    print(json.dumps({"seconds": seconds, "growth": vm_hwm() - before}))


def run_client(url: str, direction: str, path: str, size: int) -> tuple[float, int]:
    out = subprocess.run([sys.executable, __file__, "--child", direction, "--url", url, "--path", path,
                          "--size", str(size)], check=True, capture_output=True, text=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return r["seconds"], r["growth"]


# -- curl's side ------------------------------------------------------------------------
# The curl tool loads a `--data-binary @file` body into memory only up to 1 GiB;
# a larger body is streamed from the file with `-T` (still a POST).
CURL_MEMORY_BODY = 1 << 30


def curl_body_option(body_file: str) -> list[str]:
    if os.path.getsize(body_file) <= CURL_MEMORY_BODY:
        return ["--data-binary", f"@{body_file}"]
    return ["-T", body_file]


def run_curl(url: str, method: str, body_file: str, out_file: str) -> tuple[float, int]:
    cmd = ["curl", "-sS", "--http1.1", "-X", "POST", *curl_body_option(body_file),
           "-H", "content-type: application/connect+proto", "-H", "connect-protocol-version: 1", "-H", "Expect:",
           "-o", out_file, "-w", "%{http_code} %{time_total}", f"{url}{SERVICE}/{method}"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _pid, status, usage = os.wait4(proc.pid, 0)
    stdout = proc.stdout.read().decode()
    stderr = proc.stderr.read().decode()
    proc.stdout.close()
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or not stdout.startswith("200 "):
        raise RuntimeError(f"curl failed ({proc.returncode}): {stdout} {stderr}")
    return float(stdout.split()[1]), usage.ru_maxrss * 1024


def delete_file(url: str, path: str) -> None:
    """Removes a stored file (if any) through the unary DeleteFile call."""
    import urllib.error
    import urllib.request

    req = urllib.request.Request(f"{url}{SERVICE}/DeleteFile", data=field_bytes(1, path.encode()), method="POST",
                                 headers={"content-type": "application/proto", "connect-protocol-version": "1"})
    try:
        urllib.request.urlopen(req).read()
    except urllib.error.HTTPError:
        pass  # not stored


def upload_body(path: str, size: int, file: str) -> None:
    first = field_bytes(1, path.encode())
    head = field_bytes(3, b"")[:1] + varint(size)
    with open(file, "wb") as f:
        f.write(envelope_head(len(first)) + first)
        f.write(envelope_head(len(head) + size) + head)
        block = bytes(range(256)) * 4096
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def check_reply(file: str) -> None:
    with open(file, "rb") as f:
        body = f.read()
    if b'"error"' in body:
        raise RuntimeError(f"the server refused curl's request: {body[-300:]!r}")


# -- the run -------------------------------------------------------------------------
def start_server() -> tuple[subprocess.Popen, str]:
    proc = subprocess.Popen([sys.executable, "-m", "tests.servers.fs_fast_server", "--port", "0"], cwd=ROOT,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    prefix = "file service (fast): "
    if not line.startswith(prefix):
        proc.kill()
        raise RuntimeError(f"the benchmark server did not start (it printed {line!r})")
    return proc, line[len(prefix):]


def fmt_size(n: int) -> str:
    return f"{n / (1 << 30):.2f} GiB" if n >= 1 << 30 else f"{n / MB:.0f} MiB"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size", default="1G", help="payload size (e.g. 64M, 1G)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child", choices=("upload", "download"), help=argparse.SUPPRESS)
    ap.add_argument("--url", help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.size = parse_size(args.size)
    if args.child:
        child(args)
        return

    size = args.size
    server, url = start_server()
    tmp = tempfile.mkdtemp(prefix="fs-bench-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    try:
        up_file = os.path.join(tmp, "upload.body")
        reply_file = os.path.join(tmp, "reply")
        upload_body("/bench/up.bin", size, up_file)
        curl_how = "curl " + curl_body_option(up_file)[0]
        # The downloaded file, stored once through curl.
        dl_body = os.path.join(tmp, "dl-upload.body")
        upload_body("/bench/down.bin", size, dl_body)
        run_curl(url, "UploadFile", dl_body, reply_file)
        check_reply(reply_file)
        os.unlink(dl_body)
        run_curl(url, "UploadFile", up_file, reply_file)  # unmeasured: the server's buffer and a file to reuse
        check_reply(reply_file)
        dl_req = os.path.join(tmp, "download.req")
        with open(dl_req, "wb") as f:
            msg = field_bytes(1, b"/bench/down.bin")
            f.write(envelope_head(len(msg)) + msg)

        results = {}
        rounds = {}
        for direction in ("upload", "download"):
            c_times, c_peaks, k_times, k_peaks = [], [], [], []
            path = "/bench/up.bin" if direction == "upload" else "/bench/down.bin"

            def curl_side() -> None:
                if direction == "upload":
                    # Every measured upload stores a new file (written over the
                    # deleted one's pages): none pays for releasing another.
                    delete_file(url, path)
                    t, p = run_curl(url, "UploadFile", up_file, reply_file)
                    check_reply(reply_file)
                else:
                    t, p = run_curl(url, "DownloadFile", dl_req, "/dev/null")
                k_times.append(t)
                k_peaks.append(p)

            def client_side() -> None:
                if direction == "upload":
                    delete_file(url, path)
                t, g = run_client(url, direction, path, size)
                c_times.append(t)
                c_peaks.append(g)

            for i in range(args.rounds):
                # The sides take turns going first.
                for side in (curl_side, client_side) if i % 2 == 0 else (client_side, curl_side):
                    side()
            results[direction] = (min(c_times), max(c_peaks), min(k_times), max(k_peaks))
            rounds[direction] = (k_times, c_times)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)

    print(f"File service on loopback, payload {fmt_size(size)} ({size} bytes), best of {args.rounds} rounds "
          f"(the sides take turns going first), each in a fresh process:")
    for direction, (c_t, c_peak, k_t, k_peak) in results.items():
        c_rate, k_rate = size / c_t / MB, size / k_t / MB
        ratio = c_rate / k_rate
        limit = size + SLACK if direction == "download" else SLACK
        print(f"  {direction}:")
        how = curl_how if direction == "upload" else "curl --data-binary"
        print(f"    {how:34s} {k_rate:9.0f} MiB/s  ({k_t * 1e3:8.1f} ms)  "
              f"peak RSS {k_peak / MB:7.1f} MiB")
        print(f"    {'FileServiceClient':34s} {c_rate:9.0f} MiB/s  ({c_t * 1e3:8.1f} ms)  "
              f"ratio {ratio:5.2f}x of curl  (target >= 0.90x: {'met' if ratio >= 0.9 else 'MISSED'})")
        what = "payload + 64 MiB" if direction == "download" else "64 MiB beyond the caller's data"
        print(f"    {'peak growth (VmHWM)':34s} {c_peak / MB:9.1f} MiB = {c_peak / size:5.2f}x payload  "
              f"(target <= {what} = {limit / MB:.0f} MiB: {'met' if c_peak <= limit else 'MISSED'})")
        k_times, c_times = rounds[direction]
        print(f"    {'rounds, ms (curl / client)':34s} "
              + "  ".join(f"{k * 1e3:.0f}/{c * 1e3:.0f}" for k, c in zip(k_times, c_times)))


if __name__ == "__main__":
    main()
