#!/usr/bin/env python3
"""The cold path: a new client and its first call, against pycurl with a new
handle per call, measured in the same run.

Both sides talk to one nginx on loopback (plain HTTP/1.1 and HTTP/2 over
TLS), which answers the catalog's small `get_catalog` reply from memory, so
the time measured is the clients' own. Both trust the same bundle, given as
SSL_CERT_FILE: the system's bundle plus the benchmark's own throwaway CA.

1. Constructing a `UnityCatalogClient` (and dropping it).
2. A new client and one `get_catalog` per call, over HTTP and over HTTPS:
   `UnityCatalogClient(url).catalog("main").get()` (decoded into a
   "Catalog"), beside pycurl making a new handle per call, fetching the
   same bytes and closing the handle.
3. A fresh interpreter's `import` plus its first HTTPS call, each side's own
   module (timed inside the process, from before the import to the reply).

nginx runs on a processor of its own, the last of the benchmark's affinity
mask, and the clients on the others (with one processor, all share it):
where the server shares the clients' processors, each side's time depends
on where the scheduler happens to put the server's worker. `--shared` lets
the server share them.

Prints times, spreads and ratios with the targets beside them.

    CLIENT_BUILD_DIR=build taskset -c 4,5 python3 bench/cold_path.py [--quick] [--shared]

Needs nginx (Debian: `apt-get install nginx-light`), pycurl and trustme.
"""
from __future__ import annotations

import gc
import io
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIENT_BUILD_DIR", os.path.join(ROOT, "build"))
PYPATH = os.path.join(BUILD if os.path.isabs(BUILD) else os.path.join(ROOT, BUILD), "python")
sys.path.insert(0, PYPATH)

QUICK = "--quick" in sys.argv
SHARED = "--shared" in sys.argv
PREFIX = "/api/2.1/unity-catalog/"
CATALOG = {
    "name": "main", "id": "00000000-0000-4000-8000-000000000001", "owner": "someone@example.com",
    "comment": "the main catalog", "properties": {"team": "data"}, "catalog_type": "MANAGED_CATALOG",
    "storage_location": "s3://bucket/main", "created_at": 1700000000000, "created_by": "someone@example.com",
    "updated_at": 1700000000000, "updated_by": "someone@example.com",
}
SYSTEM_BUNDLES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                  "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"]


def find_nginx() -> str | None:
    return shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx", "/usr/local/sbin/nginx")
                                          if os.access(p, os.X_OK)), None)


def free_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Nginx:
    """nginx in the foreground with a configuration of its own in a temporary
    directory: one worker, HTTP/1.1 on one port, HTTP/2 over TLS on another."""

    def __init__(self, binary: str, dir: str, cert: str, key: str, cpus: set[int] | None) -> None:
        self.dir = dir
        self.http_port, self.https_port = free_port(), free_port()
        body = json.dumps(CATALOG).replace("\\", "\\\\").replace("'", "\\'")
        conf = os.path.join(dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    keepalive_requests 100000;
    ssl_session_cache off;
    ssl_session_tickets off;
    server {{
        listen 127.0.0.1:{self.http_port};
        listen 127.0.0.1:{self.https_port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location {PREFIX}catalogs/main {{
            default_type application/json;
            return 200 '{body}';
        }}
    }}
}}
""")
        self.proc = subprocess.Popen([binary, "-p", dir, "-c", conf], stderr=subprocess.PIPE,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        deadline = time.monotonic() + 10
        for port in (self.http_port, self.https_port):
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    if self.proc.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode(errors="replace"))
                    time.sleep(0.02)

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait(10)


def make_bundle(dir: str) -> tuple[str, str, str]:
    """A throwaway CA and a server certificate for 127.0.0.1; the bundle is the
    system's followed by that CA."""
    import trustme

    ca = trustme.CA()
    leaf = ca.issue_cert("127.0.0.1", "localhost")
    cert, key = os.path.join(dir, "server.pem"), os.path.join(dir, "server.key")
    leaf.cert_chain_pems[0].write_to_path(cert)
    for blob in leaf.cert_chain_pems[1:]:
        blob.write_to_path(cert, append=True)
    leaf.private_key_pem.write_to_path(key)
    bundle = os.path.join(dir, "bundle.pem")
    with open(bundle, "wb") as out:
        for p in SYSTEM_BUNDLES:
            if os.path.exists(p):
                with open(p, "rb") as f:
                    out.write(f.read().rstrip(b"\n") + b"\n")
                break
        out.write(ca.cert_pem.bytes())
    # As old as an installed bundle: a file changed moments ago is read
    # again by every new client until its time stamps are safely past. The
    # modification time is set back; the change time cannot be, so it is
    # waited out.
    old = time.time() - 3600
    os.utime(bundle, (old, old))
    time.sleep(2.5)
    return bundle, cert, key


def rounds_of(fns, n: int, rounds: int) -> list[list[float]]:
    """Per-call times of each function, `rounds` rounds of `n` calls, the
    functions taking turns round by round (so that a slow spell of a shared
    machine weighs on every side alike)."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            gc.collect()
            t = time.perf_counter()
            for _ in range(n):
                fn()
            times[i].append((time.perf_counter() - t) / n)
    return times


def show(label: str, times: list[float], note: str = "", unit: str = "ms") -> None:
    scale = 1e3 if unit == "ms" else 1e6
    print(f"  {label:46s} {min(times) * scale:9.3f} {unit} (median {statistics.median(times) * scale:9.3f})  {note}")


def fresh_process(code: str, env: dict, runs: int) -> list[float]:
    out = []
    for _ in range(runs):
        out.append(float(subprocess.check_output([sys.executable, "-c", code], env=env, text=True)))
    return out


def main() -> None:
    nginx = find_nginx()
    if not nginx:
        print("cold_path: nginx is not installed (Debian: apt-get install nginx-light); "
              "a Python server would hide the clients' own times", file=sys.stderr)
        sys.exit(2)
    import pycurl

    tmp = tempfile.TemporaryDirectory(prefix="cold-path-")
    bundle, cert, key = make_bundle(tmp.name)
    os.environ["SSL_CERT_FILE"] = bundle
    os.environ.pop("SSL_CERT_DIR", None)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        os.environ.pop(name, None)
        os.environ.pop(name.lower(), None)
    mask = sorted(os.sched_getaffinity(0))
    own = not SHARED and len(mask) > 1
    server = Nginx(nginx, tmp.name, cert, key, {mask[-1]} if own else None)
    if own:
        # Before the runtime's threads start: they keep the mask they start with.
        os.sched_setaffinity(0, set(mask[:-1]))
    import _client

    certs = open(bundle).read().count("BEGIN CERTIFICATE")
    n = 50 if QUICK else 200
    rounds = 5 if QUICK else 15
    try:
        http = f"http://127.0.0.1:{server.http_port}{PREFIX}"
        https = f"https://127.0.0.1:{server.https_port}{PREFIX}"

        def native(base):
            def call():
                assert _client.UnityCatalogClient(base).catalog("main").get().name == "main"
            return call

        def curl(base, tls):
            url = base + "catalogs/main"

            def call():
                c = pycurl.Curl()
                c.setopt(pycurl.URL, url)
                buf = io.BytesIO()
                c.setopt(pycurl.WRITEDATA, buf)
                if tls:
                    c.setopt(pycurl.CAINFO, bundle)
                    c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS)
                c.perform()
                assert c.getinfo(pycurl.RESPONSE_CODE) == 200
                if tls:
                    assert c.getinfo(pycurl.INFO_HTTP_VERSION) == pycurl.CURL_HTTP_VERSION_2
                c.close()
                return buf.getvalue()
            return call

        assert json.loads(curl(https, True)())["name"] == "main"
        native(http)()
        native(https)()

        def construct():
            _client.UnityCatalogClient(http)

        (t_construct,) = rounds_of([construct], 20 * n, rounds)
        t_native_http, t_curl_http = rounds_of([native(http), curl(http, False)], n, rounds)
        t_native_https, t_curl_https = rounds_of([native(https), curl(https, True)], max(5, n // 10), rounds)

        native_code = (
            "import time; t = time.perf_counter(); import _client; "
            f"c = _client.UnityCatalogClient({https!r}).catalog('main').get(); "
            "assert c.name == 'main'; print(time.perf_counter() - t)")
        curl_code = (
            "import time; t = time.perf_counter(); import io, pycurl; c = pycurl.Curl(); "
            f"c.setopt(pycurl.URL, {https + 'catalogs/main'!r}); b = io.BytesIO(); c.setopt(pycurl.WRITEDATA, b); "
            f"c.setopt(pycurl.CAINFO, {bundle!r}); c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_2TLS); "
            "c.perform(); assert c.getinfo(pycurl.RESPONSE_CODE) == 200; c.close(); print(time.perf_counter() - t)")
        env = dict(os.environ, PYTHONPATH=PYPATH)
        runs = 5 if QUICK else 15
        t_fresh_native, t_fresh_curl = [], []
        for _ in range(runs):  # in turns
            t_fresh_native += fresh_process(native_code, env, 1)
            t_fresh_curl += fresh_process(curl_code, env, 1)
    finally:
        server.close()
        tmp.cleanup()

    def ratio(a, b):
        return f"native/pycurl {min(a) / min(b):5.2f}x (median {statistics.median(a) / statistics.median(b):5.2f}x)"

    where = (f"nginx on processor {mask[-1]}, the clients on {','.join(map(str, mask[:-1]))}" if own
             else f"nginx and the clients on processors {','.join(map(str, mask))}")
    print(f"Cold path against nginx on loopback ({where}); both sides trust the same {certs}-certificate "
          "bundle (SSL_CERT_FILE); best of rounds, median beside it:")
    show("construct a UnityCatalogClient (and drop it)", t_construct, "(target <= 20 us)", unit="us")
    show("new client + get_catalog, HTTP", t_native_http)
    show("pycurl new handle + GET, HTTP", t_curl_http, ratio(t_native_http, t_curl_http) + "  (target <= 1.0x)")
    show("new client + get_catalog, HTTPS (HTTP/2)", t_native_https)
    show("pycurl new handle + GET, HTTPS (HTTP/2)", t_curl_https,
         ratio(t_native_https, t_curl_https) + "  (target <= 1.0x)")
    show("fresh process: import + first HTTPS call", t_fresh_native)
    show("fresh process: import pycurl + first HTTPS GET", t_fresh_curl,
         ratio(t_fresh_native, t_fresh_curl) + "  (target <= 1.0x)")


if __name__ == "__main__":
    main()
