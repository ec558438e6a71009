"""Each family in a forked child, one table over the families: a child forked
after the family's runtime was built refuses every call of the family
(NativeAbort, naming both process ids), a child forked before any call makes
calls of its own, and a child forked while another thread builds a runtime
gets one of the two, never a call that hangs."""
from __future__ import annotations

import collections
import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

import _client
from tests.servers.control_plane_server import ControlPlaneServer

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")

# family: how a script makes its client of the server at `url`, and one call.
FAMILIES = {
    "catalog": ("_client.UnityCatalogClient(url)", "client.list_catalogs()"),
    "control_plane": ("_client.ExecutionClient(url)", "client.list_workflows()"),
    "file_service": ("_client.FileServiceClient(url)", "client.get_directory_metadata('/x')"),
}


@pytest.fixture(scope="module")
def _cp_server():
    with ControlPlaneServer(tls=False) as s:
        yield s


@pytest.fixture(scope="module")
def _fs_server():
    fs_server = pytest.importorskip("tests.servers.fs_server", reason="the file service server needs connectrpc")
    with fs_server.FsServer(tls=False) as s:
        yield s


@pytest.fixture
def servers(request):
    """Each family's (url, make, call) against its local server over HTTP/1.1."""
    out = {}
    for name, (make, call) in FAMILIES.items():
        if name == "catalog":
            url = request.getfixturevalue("catalog_server").url
        else:
            server = request.getfixturevalue("_cp_server" if name == "control_plane" else "_fs_server")
            server.reset()
            url = server.url
            if name == "file_service":
                _client.FileServiceClient(url).create_directory("/x")
        out[name] = (url, make, call)
    return out


@pytest.fixture(params=sorted(FAMILIES))
def family(request, servers):
    return servers[request.param]


# What every script starts with: its families (url, make, call), a client of
# each (made before any fork; making one builds no runtime) and the outcome
# of one call of a family as a line.
PRELUDE = """
import json, os, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running is the point
FAMILIES = json.loads(sys.argv[1])
sys.path[:0] = sys.argv[2:]
import _client
made = {}  # one client per family
clients = [made.setdefault(url, eval(make, {"_client": _client, "url": url})) for url, make, _ in FAMILIES]

def outcome(i=0):
    try:
        eval(FAMILIES[i][2], {"client": clients[i]})
        return "returned"
    except BaseException as e:
        return "|".join([type(e).__name__, str(isinstance(e, Exception)), str(e)])
"""


def run(script, *families, timeout=60, env=None):
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    out = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script), json.dumps(families), *paths],
                         capture_output=True, text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines()


def test_a_child_forked_after_a_call_refuses_every_call(family):
    lines = run("""
        outcome()  # builds the runtime in this process
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            print(outcome(), os.getpid(), parent, sep="#")
            print(outcome(), os.getpid(), parent, sep="#")  # every call, not only the first
            print(_client.parse_uc_url("s3://b/k")[0])  # what needs no runtime still works
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        print(outcome())
    """, family)
    assert len(lines) == 4, lines
    for line in lines[:2]:
        result, child, parent = line.split("#")
        name, is_exception, message = result.split("|", 2)
        assert (name, is_exception) == ("NativeAbort", "False"), line
        assert message.startswith("Forked process detected") and "does not support forked processes" in message
        # The child's process id comes first, then the one that built the runtime.
        assert child != parent and message.index(child) < message.index(parent)
    assert lines[2:] == ["path", "returned"]


def test_a_child_forked_before_any_call_makes_calls_of_its_own(family):
    lines = run("""
        pid = os.fork()
        if pid == 0:
            print(outcome())
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        print(outcome())
    """, family)
    assert lines == ["returned", "returned"]


# One process (holding no runtime yet) forks a fresh trial process per
# delay. In it, a thread makes the first call of family 0 (which builds its
# runtime) while the main thread forks `delay` later; the grandchild makes a
# call of family 1 (the same family, or another, whose build must not wait
# for anything the first left behind). A grandchild still running after
# LIMIT seconds is killed and counted as hung. Trials run AT_ONCE at a time.
RACE = """
import collections, threading, time
FORKS, AT_ONCE, LIMIT = 200, 8, 10.0
CODES = {0: "returned", 1: "refused", 2: "other error", 3: "hung"}

def trial(delay):
    first = threading.Thread(target=outcome)
    first.start()
    time.sleep(delay)
    pid = os.fork()
    if pid == 0:
        r = outcome(1)
        code = 0 if r == "returned" else 1 if r.startswith("NativeAbort|False|Forked process detected") else 2
        if code == 2:
            print(r, flush=True)
        os._exit(code)
    deadline = time.monotonic() + LIMIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os._exit(3)
        time.sleep(0.005)
    first.join()
    code = os.waitstatus_to_exitcode(status)
    os._exit(code if code in CODES else 4)

counts = collections.Counter()
running = 0
for i in range(FORKS):
    if running == AT_ONCE:
        _, status = os.wait()
        counts[CODES.get(os.waitstatus_to_exitcode(status), "crashed")] += 1
        running -= 1
    if os.fork() == 0:
        trial((i % 41) * 0.0001)  # 0 to 4 ms
    running += 1
while running:
    _, status = os.wait()
    counts[CODES.get(os.waitstatus_to_exitcode(status), "crashed")] += 1
    running -= 1
print(json.dumps(counts))
"""


@pytest.mark.parametrize("first, then", [(a, b) for a in sorted(FAMILIES) for b in sorted(FAMILIES)])
def test_a_child_forked_while_a_runtime_is_built_is_refused_or_works(servers, first, then):
    lines = run(RACE, servers[first], servers[then], timeout=300)
    counts = collections.Counter(json.loads(lines[-1]))
    assert sum(counts.values()) == 200
    # Refused only where the runtime is the one being built.
    assert set(counts) <= ({"returned", "refused"} if first == then else {"returned"}), (counts, lines[:-1])



@pytest.fixture(scope="module")
def _cp_tls_server():
    with ControlPlaneServer(tls=True, prefix="/api/cp/") as s:
        yield s


# The same race over TLS, between two families: a thread of the parent that
# sets up TLS (the library's first use in the process) holds the TLS
# library's own locks for a while; the child, whose family's first call sets
# up TLS again, must not find one of them held for good.
@pytest.mark.parametrize("first, then", [("catalog", "control_plane"), ("control_plane", "catalog")])
def test_a_child_forked_while_another_family_sets_up_tls_works(request, _cp_tls_server, tmp_path, first, then):
    catalog = request.getfixturevalue("_catalog_tls_server")
    urls = {"catalog": catalog.url, "control_plane": _cp_tls_server.url}
    ca = tmp_path / "ca.pem"  # both servers' authorities
    ca.write_text("".join(open(s.ca_file).read() for s in (catalog, _cp_tls_server)))
    families = [(urls[name], *FAMILIES[name]) for name in (first, then)]
    lines = run(RACE, *families, timeout=300, env=dict(os.environ, SSL_CERT_FILE=str(ca)))
    counts = collections.Counter(json.loads(lines[-1]))
    assert counts == {"returned": 200}, (counts, lines[:-1])


# Forks land while threads that made HTTPS calls end: OpenSSL frees a thread's
# state as it ends, under a process-wide lock that a child forked meanwhile
# must not find held when it sets up TLS of its own. Threads keep starting
# short-lived threads that each make one HTTPS call of family 0 and end;
# others make calls meanwhile, one of them to a server that never answers.
# The main thread forks every 0 to 30 ms; each child calls family 1 (whose
# runtime only the child builds) and family 0 (refused: built in the parent)
# under a watchdog. Every other child then calls family 1 again on a thread
# it joins and leaves through the C library's exit, whose atexit handlers run
# OpenSSL's exit clean-up while that thread may still be freeing its OpenSSL
# state (`join` returns before a thread's C++ thread-locals are destroyed):
# half of them through the interpreter's normal exit, half straight through
# `exit` (the interpreter's own clean-up first leaves that thread more time
# to end, and so the race less often). FORKS is raised for a stress run.
THREAD_ENDS = """
import collections, ctypes, signal, socket, threading, time
FORKS, AT_ONCE, LIMIT = int(os.environ.get("SDK_FORK_STRESS", "300")), 8, 10
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)  # accepts connections, never answers

def short_lived():
    while True:
        t = threading.Thread(target=outcome)
        t.start()
        t.join()

def steady():
    while True:
        outcome()

def waits():
    try:
        _client.UnityCatalogClient("http://127.0.0.1:%d/api/2.1/unity-catalog" % silent.getsockname()[1]).list_catalogs()
    except BaseException:
        pass

outcome()  # family 0's runtime, built before the first fork
for target in (short_lived, short_lived, steady, steady, waits):
    threading.Thread(target=target, daemon=True).start()

counts = collections.Counter()
def reap(flags):
    pid, status = os.waitpid(-1, flags)
    if pid:
        code = os.waitstatus_to_exitcode(status)
        known = {0: "worked", 1: "wrong outcome", -signal.SIGALRM: "hung"}
        counts[known.get(code, "killed by signal %d" % -code if code < 0 else "crashed")] += 1
    return pid

running = 0
for i in range(FORKS):
    while running and reap(os.WNOHANG):
        running -= 1
    if running == AT_ONCE:
        reap(0)
        running -= 1
    time.sleep((i * 7919 % 31) / 1000)  # 0 to 30 ms
    if os.fork() == 0:
        signal.alarm(LIMIT)
        got = [outcome(1), outcome(0)]
        if i % 2:
            joined = threading.Thread(target=lambda: got.append(outcome(1)))
            joined.start()
            joined.join()
        ok = got[0] == "returned" and got[1].startswith("NativeAbort|False|Forked process detected")
        ok = ok and got[2:] == (["returned"] if i % 2 else [])
        if not ok:
            print(got, flush=True)
        if i % 4 == 1:
            sys.exit(0 if ok else 1)
        if i % 4 == 3:
            ctypes.CDLL(None).exit(0 if ok else 1)
        os._exit(0 if ok else 1)
    running += 1
while running:
    reap(0)
    running -= 1
print(json.dumps(counts), flush=True)
os._exit(0)
"""


def test_a_child_forked_while_https_threads_end_works(request, _cp_tls_server, tmp_path):
    catalog = request.getfixturevalue("_catalog_tls_server")
    ca = tmp_path / "ca.pem"
    ca.write_text("".join(open(s.ca_file).read() for s in (catalog, _cp_tls_server)))
    families = [(catalog.url, *FAMILIES["catalog"]), (_cp_tls_server.url, *FAMILIES["control_plane"])]
    forks = int(os.environ.get("SDK_FORK_STRESS", "300"))
    lines = run(THREAD_ENDS, *families, timeout=max(300, forks // 5), env=dict(os.environ, SSL_CERT_FILE=str(ca)))
    counts = collections.Counter(json.loads(lines[-1]))
    assert counts == {"worked": forks}, (counts, lines[:-1])


# A fork while another thread is held inside OpenSSL for good (its call's
# TLS handshake opens a FIFO that a certificate directory names for the
# server's CA: see tests/test_exit.py) returns all the same, after a few
# seconds at most. The child then finds libcurl and OpenSSL closed (the held
# thread may hold their locks, in the child for good): its calls end at once
# with an error that says why, and it still does the rest, its exit
# included. A thread held only for a moment leaves the child a transport of
# its own. The transport's own directory lookup never waits on the FIFO.
FORKS_PAST = """
pid = os.fork()
if pid == 0:
    if module == "_http_testing":
        r = H.send(H.new_client(max_retries=0), "GET", url)
        refused = "closed to this process: it was forked while a thread of its parent was held inside them"
        print("refused" if refused in r["error"] else "called" if r["error"] else "returned", flush=True)
    sys.exit(0)
print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("module, lookup, lines", [
    ("_client", "own", ["child 0"]),
    ("_http_testing", "own", ["ended", "called", "child 0"]),
    ("_http_testing", "openssl", ["held", "refused", "child 0"]),
])
def test_a_fork_past_a_thread_held_inside_openssl_returns(catalog_tls_server, tmp_path, monkeypatch, module, lookup,
                                                           lines):
    from tests.test_exit import HELD, cert_dir_with_a_fifo

    cert_dir_with_a_fifo(catalog_tls_server.ca_file, tmp_path, monkeypatch)
    paths = [os.path.dirname(_client.__file__), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    out = subprocess.run([sys.executable, "-c", HELD + textwrap.dedent(FORKS_PAST), catalog_tls_server.url, module,
                          lookup, *paths], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    got = out.stdout.splitlines()
    assert got[-len(lines):] == lines, got


# The sanitizer run (scripts/sanitize.sh) and a fork. An AddressSanitizer
# runtime that takes none of its locks around a fork (GCC 12's, 14's) leaves a
# child forked while another thread of the parent holds its allocator's lock
# waiting on it for good, at the child's first allocation that needs it
# (in the interpreter's own code after the fork, before any code of ours
# runs); the run preloads fork handlers that take those locks
# (scripts/sanitizer-fork.c), as later runtimes do themselves. Here a thread
# holds the allocator's lock for a moment while the main thread forks: the
# fork waits for it, and the child allocates. Only in that run, where the
# runtime has no fork handler of its own.
HOLDER = r"""
#include <pthread.h>
#include <unistd.h>
typedef void (*step)(void);
static step lock_, unlock_;
static unsigned usec_;
static volatile int held_;
static void *hold(void *unused) {
    (void)unused;
    lock_();
    held_ = 1;
    usleep(usec_);
    unlock_();
    return 0;
}
/* Starts a thread that holds the allocator's lock for `usec`; returns once it holds it. */
int hold_allocator(step lock, step unlock, unsigned usec) {
    pthread_t t;
    lock_ = lock, unlock_ = unlock, usec_ = usec;
    if (pthread_create(&t, 0, hold, 0) != 0) return -1;
    pthread_detach(t);
    while (!held_) usleep(1000);
    return 0;
}
"""

FORK_PAST_THE_ALLOCATOR = """
lock, unlock = (ctypes.CFUNCTYPE(None)(a) for a in _sanitizer_allocator_steps())
ctypes.CDLL(sys.argv[1]).hold_allocator(lock, unlock, 300000)
pid = os.fork()
if pid == 0:
    bytearray(1 << 20)  # and whatever the interpreter allocates after a fork
    os._exit(0)
deadline = time.monotonic() + 20
while not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        print("child hung", flush=True)
        os._exit(1)
    time.sleep(0.01)
print("child ended", flush=True)
"""


def _sanitizer_allocator_steps():
    """Where this process's AddressSanitizer runtime locks and unlocks its
    allocator (functions it does not export, found in its symbol table); None
    without such a runtime, or with one that has its own fork handler."""
    import struct

    with open("/proc/self/maps") as f:
        maps = [line.split() for line in f]
    paths = [m[5] for m in maps if len(m) > 5 and os.path.basename(m[5]).startswith("libasan.so")]
    if not paths:
        return None
    base = min(int(m[0].split("-")[0], 16) for m in maps if len(m) > 5 and m[5] == paths[0] and int(m[2], 16) == 0)
    with open(paths[0], "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    found = {}
    for _, kind, _, _, offset, size, link, *_ in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        names = sections[link][4]
        for at in range(offset, offset + size, 24):
            name_at, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", data, at)
            name = data[names + name_at:data.index(b"\0", names + name_at)]
            if b"InstallAtForkHandler" in name:
                return None
            if name in (b"_ZN6__lsan13LockAllocatorEv", b"_ZN6__lsan15UnlockAllocatorEv") and value:
                found[name] = base + value
    if len(found) != 2:
        return None
    return found[b"_ZN6__lsan13LockAllocatorEv"], found[b"_ZN6__lsan15UnlockAllocatorEv"]


@pytest.mark.timeout(120)
@pytest.mark.skipif(not os.environ.get("SDK_SANITIZER"), reason="the sanitizer run's own fork handling")
def test_a_fork_while_another_thread_holds_the_sanitizers_allocator_lock(tmp_path):
    if _sanitizer_allocator_steps() is None:
        pytest.skip("no AddressSanitizer runtime without a fork handler of its own here")
    holder = tmp_path / "holder.so"
    (tmp_path / "holder.c").write_text(HOLDER)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(holder), str(tmp_path / "holder.c"), "-lpthread"],
                   check=True)
    script = "import ctypes, os, sys, time\n" + inspect.getsource(_sanitizer_allocator_steps) + FORK_PAST_THE_ALLOCATOR
    out = subprocess.run([sys.executable, "-c", script, str(holder)],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout) == (0, "child ended\n"), out.stderr
