"""nginx on loopback for the benchmarks that time a client against it (cold
path, burst): one worker answering the catalog's small `get_catalog` reply
from memory, over plain HTTP/1.1 on one port and HTTP/2 over TLS on another
(and, when asked, HTTP/2 over TLS with a low limit of concurrent streams on a
third), with a throwaway CA that both sides trust through SSL_CERT_FILE. Imports
nothing from the build, so a benchmark can place itself on its processors
before the runtime's threads start (`start`).

Needs nginx (Debian: `apt-get install nginx-light`) and trustme."""
from __future__ import annotations

import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.request

PREFIX = "/api/2.1/unity-catalog/"
CATALOG = {
    "name": "main", "id": "00000000-0000-4000-8000-000000000001", "owner": "someone@example.com",
    "comment": "the main catalog", "properties": {"team": "data"}, "catalog_type": "MANAGED_CATALOG",
    "storage_location": "s3://bucket/main", "created_at": 1700000000000, "created_by": "someone@example.com",
    "updated_at": 1700000000000, "updated_by": "someone@example.com",
}
SYSTEM_BUNDLES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                  "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"]
PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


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
    directory: one worker, HTTP/1.1 on one port, HTTP/2 over TLS on another.

    With `stream_limit`, a third port (`limited_port`) serves the same reply
    over HTTP/2 over TLS from a server that lets a connection carry only that
    many streams at once (`http2_max_concurrent_streams`, announced in its
    SETTINGS); without it `limited_port` is None. nginx refuses a stream with
    RST_STREAM REFUSED_STREAM and keeps the connection where the streams in
    progress are at the limit, or where more than twice the limit arrive in
    one read of the connection (its guard against rapid resets, which
    Debian's 1.22.1 has). A reply from memory ends its stream as its request
    is read, so here it is mostly the second: a first flight past twice the
    limit, sent before the server's SETTINGS were read. `refused_since`
    counts both.

    With `counting`, each request is logged as its connection's serial number
    and protocol (`requests_since`), and stub_status counts the connections
    accepted (`accepted`)."""

    def __init__(self, binary: str, dir: str, cert: str, key: str, cpus: set[int] | None,
                 counting: bool = False, stream_limit: int | None = None) -> None:
        self.dir = dir
        self.http_port, self.https_port = free_port(), free_port()
        self.limited_port = free_port() if stream_limit else None
        self.refusals = os.path.join(dir, "limited.log")
        self.log = os.path.join(dir, "access.log")
        body = json.dumps(CATALOG).replace("\\", "\\\\").replace("'", "\\'")
        logging = (f"log_format conn '$connection $server_protocol';\n    access_log {self.log} conn;"
                   if counting else "access_log off;")
        status = "location = /nginx_status { stub_status; access_log off; }" if counting else ""
        reply = f"""location {PREFIX}catalogs/main {{
            default_type application/json;
            return 200 '{body}';
        }}"""
        limited = f"""server {{
        listen 127.0.0.1:{self.limited_port} ssl http2;
        http2_max_concurrent_streams {stream_limit};
        error_log {self.refusals} info;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        {reply}
    }}""" if stream_limit else ""
        conf = os.path.join(dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections 4096; }}
http {{
    {logging}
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
        {reply}
        {status}
    }}
    {limited}
}}
""")
        self.proc = subprocess.Popen([binary, "-p", dir, "-c", conf], stderr=subprocess.PIPE,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        deadline = time.monotonic() + 10
        for port in (self.http_port, self.https_port, self.limited_port):
            if port is None:
                continue
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    if self.proc.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode(errors="replace"))
                    time.sleep(0.02)
        self._logged = 0
        self._refusals_read = 0

    def accepted(self) -> int:
        """The connections nginx has accepted so far, this reading's own one
        included."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}/nginx_status", timeout=5) as r:
            return int(re.search(rb"\n\s*(\d+)\s+\d+\s+\d+", r.read()).group(1))

    def requests_since(self, expected: int, wait: float = 5.0) -> list[tuple[str, str]]:
        """(connection serial, protocol) of each request logged since the last
        look, waiting up to `wait` seconds for `expected` of them (nginx logs a
        request after its reply went out)."""
        deadline = time.monotonic() + wait
        while True:
            with open(self.log, "rb") as f:
                f.seek(self._logged)
                data = f.read()
            lines = data[:data.rfind(b"\n") + 1]
            if lines.count(b"\n") >= expected or time.monotonic() > deadline:
                self._logged += len(lines)
                return [tuple(line.decode().split()) for line in lines.splitlines()]
            time.sleep(0.005)

    def refused_since(self) -> int:
        """The streams the limited server refused since the last look (nginx
        logs each at level info as it resets it, with one of two messages)."""
        with open(self.refusals, "rb") as f:
            f.seek(self._refusals_read)
            data = f.read()
        lines = data[:data.rfind(b"\n") + 1]
        self._refusals_read += len(lines)
        return (lines.count(b"client sent too many streams at once")
                + lines.count(b"concurrent streams exceeded"))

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


def start(binary: str, dir: str, shared: bool, counting: bool = False,
          stream_limit: int | None = None) -> tuple[Nginx, str, list[int], bool]:
    """The bundle (trusted through SSL_CERT_FILE, with no proxy in the
    environment) and nginx serving with it. nginx runs on a processor of its
    own, the last of this process's affinity mask, and this process moves to
    the others (unless `shared`, or with one processor): where the server
    shares the clients' processors, each side's time depends on where the
    scheduler puts its worker. Call it before the build's module is imported:
    the runtime's threads keep the mask they start with. Returns the server,
    the bundle, the mask it started from and whether nginx has its own.
    `counting` and `stream_limit` are as for `Nginx`."""
    bundle, cert, key = make_bundle(dir)
    os.environ["SSL_CERT_FILE"] = bundle
    os.environ.pop("SSL_CERT_DIR", None)
    for name in PROXY_VARS:
        os.environ.pop(name, None)
        os.environ.pop(name.lower(), None)
    mask = sorted(os.sched_getaffinity(0))
    own = not shared and len(mask) > 1
    server = Nginx(binary, dir, cert, key, {mask[-1]} if own else None, counting, stream_limit)
    if own:
        os.sched_setaffinity(0, set(mask[:-1]))
    return server, bundle, mask, own


def placement(mask: list[int], own: bool) -> str:
    return (f"nginx on processor {mask[-1]}, the clients on {','.join(map(str, mask[:-1]))}" if own
            else f"nginx and the clients on processors {','.join(map(str, mask))}")
