"""A process out of file descriptors, and the number of worker threads.

Each case runs in a child process, which lowers its descriptor limit and
fills it with /dev/null until the system refuses more; the servers run in
the test process. Whatever the calls meet there ends in the family's own
exceptions, never in the abort exception, and calls work again once the
descriptors are given back: a family's first call fails building its
runtime and a later one builds it; once the runtime exists, a call that
needs a connection fails with the family's transport failure naming the
system's error.

The workers of each family's runtime follow the processors the process may
use: the child narrows its affinity mask and counts its threads."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("connectrpc")

import _client  # noqa: E402

from tests.servers.catalog_server import CatalogServer  # noqa: E402
from tests.servers.control_plane_server import ControlPlaneServer  # noqa: E402
from tests.servers.fs_server import FsServer  # noqa: E402
from tests.servers.harness import Reply  # noqa: E402

EMFILE = "Too many open files (os error 24)"
SOCKET = "Transport error: could not open a socket: " + EMFILE
# libcurl 8.23's multi handle needs descriptors of its own (7.88's and 8.14's
# do not): there a new client's first call fails making its connection pool,
# before any socket.
POOL = "Transport error: could not create the connection pool: " + EMFILE

# The family's client and call in the child (`url`, a client `c` and a fresh
# `n` in scope; a call that makes a single reply object, so that no thread but
# the runtime's starts), and what a refused runtime build and a refused socket
# give.
FAMILIES = {
    "catalog": dict(
        client="_client.UnityCatalogClient(url)",
        call="c.create_catalog('c%d_%d' % (os.getpid(), n))",
        build=("ValueError", "Failed to create the asynchronous runtime: " + EMFILE),
        socket=("GenericError", "Client Error: Generic error: " + SOCKET),
    ),
    "file_service": dict(
        client="_client.FileServiceClient(url)",
        call="c.create_directory('/d%d_%d' % (os.getpid(), n))",
        build=("RuntimeError", EMFILE),
        socket=("FileServiceError", "Files service request failed: unavailable: request failed: Generic error: "
                + SOCKET),
    ),
    "control_plane": dict(
        client="_client.ExecutionClient(url)",
        call="c.list_workflows()",
        build=("RuntimeError", EMFILE),
        socket=("ControlPlaneError", "HTTP client error: Generic error: " + SOCKET),
    ),
}

# Every child that runs out of descriptors starts with this: the limit lowered
# and filled with /dev/null until the system refuses more; the descriptors held
# are returned, to be given back.
USE_UP_DESCRIPTORS = textwrap.dedent(
    """
    import os, resource

    def use_up_descriptors():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, soft), hard))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        return held
    """
)

CHILD = USE_UP_DESCRIPTORS + textwrap.dedent(
    """
    import itertools, os, resource, sys, threading
    sys.path[:0] = sys.argv[5:]
    import _client
    url, warm, spare = sys.argv[2], sys.argv[3] == "warm", int(sys.argv[4])
    numbers = itertools.count()
    # Every client is held to the end: one let go gives its descriptors back
    # when its pool is taken down, which would leave more than `spare` free.
    held_clients = []

    def call(label, c=None):
        n = next(numbers)
        c = c or CLIENT
        held_clients.append(c)
        try:
            CALL
            print(label, "ok", sep="|")
        except BaseException as e:
            print(label, type(e).__name__, isinstance(e, Exception), str(e).split("\\n")[0], sep="|")
        sys.stdout.flush()

    def in_new_thread(label):
        t = threading.Thread(target=call, args=(label,))
        t.start()
        t.join()

    if warm:
        call("warm")  # the runtime exists, and this thread has called before
    held = use_up_descriptors()
    for _ in range(spare):
        os.close(held.pop())
    # A new client each time (a new connection), but for the one kept.
    kept = CLIENT
    call("old thread")
    in_new_thread("new thread")
    call("again")
    call("kept client", kept)
    for fd in held:
        os.close(fd)
    call("freed, old thread")
    in_new_thread("freed, new thread")
    call("freed, kept client", kept)
    """
)


def module_paths():
    return [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]


@pytest.fixture(scope="module")
def servers():
    with CatalogServer(tls=False) as uc, FsServer(tls=False) as fs, ControlPlaneServer(tls=False) as cp:
        yield {"catalog": uc.url, "file_service": fs.url, "control_plane": cp.url}


def run_child(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *args, *module_paths()],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def child_script(template, family):
    return template.replace("CLIENT", FAMILIES[family]["client"]).replace("CALL", FAMILIES[family]["call"])


def outcomes(family, url, warm, spare=0):
    script = child_script(CHILD, family)
    text = run_child(script, family, url, "warm" if warm else "cold", str(spare))
    return dict(line.split("|", 1) for line in text.splitlines())


# The undefined-behaviour sanitizer checks an object's dynamic type through a
# pipe of its own the first time it meets the type: with no descriptor left it
# takes sound objects for broken ones (and no setting turns that check off).
without_descriptors = pytest.mark.skipif(
    bool(os.environ.get("SDK_SANITIZER")), reason="the sanitizer needs descriptors of its own")


@without_descriptors
@pytest.mark.parametrize("warm", [False, True], ids=["runtime build refused", "socket refused"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_call_without_descriptors_fails_with_the_family_error_and_a_later_one_works(servers, family, warm):
    # Cold: the family's first call fails building its runtime, and every
    # call fails the same way until descriptors are back (the failed build
    # left nothing behind that a later call would take for a runtime). Warm:
    # a new client needs a new connection, from the thread that has called
    # before and from one that has not.
    kind, text = FAMILIES[family]["socket" if warm else "build"]
    got = outcomes(family, servers[family], warm=warm)
    texts = {f"{kind}|True|{text}"}
    if warm:
        assert got["warm"] == "ok"
        # Each client is new: its connection pool is made, or refused where
        # libcurl's multi handle needs descriptors; either names the system's
        # error.
        texts.add(f"{kind}|True|{text.replace(SOCKET, POOL)}")
    for label in ("old thread", "new thread", "again", "kept client"):
        assert got[label] in texts, label
    for label in ("freed, old thread", "freed, new thread", "freed, kept client"):
        assert got[label] == "ok", label


@without_descriptors
@pytest.mark.parametrize("family", FAMILIES)
def test_a_call_with_one_descriptor_left_fails_and_never_hangs(servers, family):
    # The socket opens, but the descriptor the worker watches it through
    # does not: the call fails rather than waiting forever, and its client's
    # connection pool works once descriptors are back.
    kind, _ = FAMILIES[family]["socket"]
    got = outcomes(family, servers[family], warm=True, spare=1)
    for label in ("old thread", "new thread", "again", "kept client"):
        name, is_exception, text = got[label].split("|")
        assert (name, is_exception) == (kind, "True"), label
        assert text.endswith(EMFILE), label
    for label in ("freed, old thread", "freed, new thread", "freed, kept client"):
        assert got[label] == "ok", label


WORKERS = textwrap.dedent(
    """
    import os, sys
    sys.path[:0] = sys.argv[4:]
    import _client
    url, n = sys.argv[2], 0
    os.sched_setaffinity(0, [int(cpu) for cpu in sys.argv[3].split(",")])
    c = CLIENT
    before = len(os.listdir("/proc/self/task"))
    CALL
    print(len(os.listdir("/proc/self/task")) - before)
    """
)


def cpu_quota():
    """Whether the cgroup the tests run in (as a container sees it) has a CPU quota."""
    for path in ("/sys/fs/cgroup/cpu.max", "/sys/fs/cgroup/cpu/cpu.cfs_quota_us",
                 "/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us"):
        try:
            with open(path) as f:
                value = f.read().split()[0]
        except (OSError, IndexError):
            continue
        if value not in ("max", "-1"):
            return True
    return False


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
@pytest.mark.skipif(cpu_quota(), reason="a CPU quota lowers the count too")
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("processors", [1, 2])
def test_a_runtime_has_one_worker_per_processor_of_the_affinity_mask(servers, family, processors):
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < processors:
        pytest.skip(f"needs {processors} processors")
    cpus = ",".join(str(c) for c in mine[:processors])
    # The threads the first call started are the runtime's workers.
    started = run_child(child_script(WORKERS, family), family, servers[family], cpus)
    assert int(started) == processors


KEPT_CONNECTION = USE_UP_DESCRIPTORS + textwrap.dedent(
    """
    import os, resource, sys, threading
    sys.path[:0] = sys.argv[3:]
    import _client
    os.sched_setaffinity(0, [int(sys.argv[2])])  # one worker: one connection cache for every thread
    client = _client.UnityCatalogClient(sys.argv[1])
    client.list_catalogs()
    held = use_up_descriptors()
    print("ready", flush=True)
    sys.stdin.readline()

    def call():
        try:
            print(len(client.list_catalogs()), flush=True)
        except BaseException as e:
            print(type(e).__name__, e, flush=True)

    t = threading.Thread(target=call)
    t.start()
    t.join(30)
    print("hung" if t.is_alive() else "returned", flush=True)
    os._exit(0)
    """
)


@without_descriptors
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs an affinity mask")
def test_a_new_thread_without_descriptors_is_answered_on_a_kept_connection(catalog_server):
    # The thread gets no event descriptor to sleep on, so its reply must
    # reach it another way than through the socket it would read itself.
    child = subprocess.Popen([sys.executable, "-c", KEPT_CONNECTION, catalog_server.url,
                              str(min(os.sched_getaffinity(0))), *module_paths()],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        # Late enough that the caller stops waiting awake.
        catalog_server.reply_next(Reply(200, b'{"catalogs": [{"name": "a"}]}', delay=0.3))
        child.stdin.write("go\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.splitlines() == ["1", "returned"], out + err


CERT_FILE_UNREADABLE = USE_UP_DESCRIPTORS + textwrap.dedent(
    """
    import os, resource, sys
    sys.path[:0] = sys.argv[2:]
    import _client
    url = sys.argv[1]

    def call(label, c):
        try:
            c.list_catalogs()
            print(label, "ok", sep="|")
        except BaseException as e:
            print(label, type(e).__name__, sep="|")

    held = use_up_descriptors()
    made_without_descriptors = _client.UnityCatalogClient(url)  # cannot read SSL_CERT_FILE
    for fd in held:
        os.close(fd)
    call("new client", _client.UnityCatalogClient(url))
    """
)


@without_descriptors
def test_a_certificate_file_unreadable_for_want_of_descriptors_is_read_by_the_next_client(tmp_path):
    # The server's CA is only in SSL_CERT_FILE: a client made while the file
    # could not be opened must not leave later clients without it. The file
    # is dated an hour back, as an installed bundle is (a file written moments
    # ago is read again by every client anyway).
    with CatalogServer(tls=True) as server:
        ca = tmp_path / "ca.pem"
        ca.write_bytes(open(server.ca_file, "rb").read())
        an_hour_ago = os.stat(ca).st_mtime - 3600
        os.utime(ca, (an_hour_ago, an_hour_ago))
        env = dict(os.environ, SSL_CERT_FILE=str(ca))
        env.pop("SSL_CERT_DIR", None)
        out = subprocess.run([sys.executable, "-c", CERT_FILE_UNREADABLE, server.url, *module_paths()],
                             capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["new client|ok"], out.stdout + out.stderr
