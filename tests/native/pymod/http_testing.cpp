// _http_testing: a test-only extension that exposes the transport to pytest,
// so that it can be driven against local servers. Not part of the product.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/runtime/runtime.hpp"
#include "http/cloud_client.hpp"
#include "http/connect.hpp"
#include "http/retry.hpp"
#include "http/testing.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dezudad_http;
namespace rt = common::runtime;

// Worker threads: one per processor unless HTTP_TESTING_THREADS says otherwise.
unsigned thread_count() {
    // Unset gives 0, and so does text that atoi reads no number from; "4" gives 4 worker threads.
    const char* v = std::getenv("HTTP_TESTING_THREADS");
    return v ? static_cast<unsigned>(std::atoi(v)) : 0u;
}

// Built while the module loads, so HTTP_TESTING_THREADS is read once, at import; changing it
// afterwards has no effect on this slot.
rt::RuntimeSlot runtime_slot(thread_count());

// Fetches the runtime with the interpreter lock released, so other Python threads can run while
// the slot works. The result and the error text are declared outside the macros because the pair
// opens and closes a block. A null return comes with ValueError set, so callers just return
// nullptr.
rt::Runtime* runtime() {
    std::string err;
    rt::Runtime* r;
    Py_BEGIN_ALLOW_THREADS r = runtime_slot.get(&err);
    Py_END_ALLOW_THREADS if (!r) PyErr_Format(PyExc_ValueError, "runtime: %s", err.c_str());
    return r;
}

// ---------------------------------------------------------------------------
// Client handles (capsules holding a CloudClient)

const char* kCapsule = "_http_testing.CloudClient";

// The capsule's destructor: the capsule owns its CloudClient, and the client goes with the last
// Python reference. The name passed here must be the one `wrap` used, or the pointer would not be
// handed back.
void free_client(PyObject* cap) { delete static_cast<CloudClient*>(PyCapsule_GetPointer(cap, kCapsule)); }

// Moves the client to the heap and gives it to a new capsule, whose destructor is `free_client`.
PyObject* wrap(CloudClient c) { return PyCapsule_New(new CloudClient(std::move(c)), kCapsule, free_client); }

// Returns a borrowed pointer, good only while the capsule lives. For an object that is not a
// capsule of this name it returns null with a Python exception set.
CloudClient* unwrap(PyObject* o) { return static_cast<CloudClient*>(PyCapsule_GetPointer(o, kCapsule)); }

// Accepts str, taken as UTF-8, or bytes, taken unchanged. The length travels with the data, so
// embedded NULs survive. False means a Python exception is set.
bool to_bytes(PyObject* o, std::string& out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        // A str with a lone surrogate has no UTF-8 form and ends here, with the codec's exception
        // already set.
        if (!s) return false;
        out.assign(s, static_cast<size_t>(n));
        return true;
    }
    if (PyBytes_Check(o)) {
        out.assign(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "expected str or bytes");
    return false;
}

// Fractions are kept down to Duration's tick; what is left below one tick is cut off toward zero.
Duration seconds_arg(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// Each numeric option starts at -1, meaning "not given", and a negative value leaves the client's
// own default in place. Zero is a real setting: max_retries=0 is stored, max_retries=-1 is not.
PyObject* new_client(PyObject*, PyObject* args, PyObject* kw) {
    static const char* names[] = {"token", "max_retries", "init_backoff", "max_backoff", "base", "retry_timeout", nullptr};
    PyObject* token = Py_None;
    long long max_retries = -1;
    double init = -1, maxb = -1, base = -1, timeout = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OLdddd", const_cast<char**>(names), &token, &max_retries, &init,
                                     &maxb, &base, &timeout))
        return nullptr;
    CloudClient c;
    // An omitted token and an explicit None take the same path; an empty string is still a token
    // and goes to new_with_token.
    if (token == Py_None) {
        c = CloudClient::new_unauthenticated();
    } else {
        std::string t;
        if (!to_bytes(token, t)) return nullptr;
        c = CloudClient::new_with_token(std::move(t));
    }
    // The sign is checked before the cast, since -1 turned into uint64_t would become a huge retry
    // count.
    if (max_retries >= 0) c.retry_config.max_retries = static_cast<uint64_t>(max_retries);
    if (init >= 0) c.retry_config.backoff.init_backoff = seconds_arg(init);
    if (maxb >= 0) c.retry_config.backoff.max_backoff = seconds_arg(maxb);
    if (base >= 0) c.retry_config.backoff.base = base;
    if (timeout >= 0) c.retry_config.retry_timeout = seconds_arg(timeout);
    return wrap(std::move(c));
}

// Copy-constructs the C++ client into a capsule of its own, so either handle can be dropped
// without ending the other.
PyObject* copy_client(PyObject*, PyObject* arg) {
    CloudClient* c = unwrap(arg);
    if (!c) return nullptr;
    return wrap(*c);
}

PyObject* client_settings(PyObject*, PyObject* arg) {
    CloudClient* c = unwrap(arg);
    if (!c) return nullptr;
    // A reference into the client, which the caller's capsule keeps alive during this call;
    // nothing of it is kept afterwards.
    const ClientSettings& s = c->client->settings();
    return Py_BuildValue("{s:s,s:s,s:s,s:O}", "http_proxy", s.http_proxy.c_str(), "https_proxy",
                         s.https_proxy.c_str(), "no_proxy", s.no_proxy.c_str(), "ca_dir",
                         s.ca_dir ? PyUnicode_FromString(s.ca_dir->c_str()) : Py_NewRef(Py_None));
}

// ---------------------------------------------------------------------------
// One exchange and its outcome

struct Outcome {
    // Chooses which half of the struct `to_python` reports. It starts false, so the error paths
    // fill in their fields and leave it alone; `read_reply` is what sets it.
    bool ok = false;
    // Reply.
    uint16_t status = 0;
    std::string version, url;
    Headers headers;
    // Set only when the whole body was read in Bytes mode. An empty body is therefore b"" in
    // Python, while an unread or failed one is None.
    std::optional<std::string> body;
    std::vector<Frame> frames;
    // A failure while reading the body, after the head arrived. The exchange still counts as ok,
    // and these sit beside its status and headers.
    std::optional<std::string> body_error, body_error_debug;
    // Error.
    std::string error, debug, pretty, variant;
    // Unset when the error carries no reply status; Python then sees None.
    std::optional<uint16_t> err_status;
    std::optional<std::string> err_body;
    // Separate from err_body because there are three cases: no reply behind the error (the "body"
    // key is left out), a reply without body text (None) and a reply with it (a str).
    bool err_has_body = false;
};

// Bytes gathers the whole body, Frames keeps each data or trailers frame apart, and None leaves
// the body unread, so the response is dropped with only its head looked at.
enum class ReadMode { Bytes, Frames, None };

// Copies the head into `out`, then reads the body as `mode` asks. The response is taken by value
// so that it lives in the coroutine's frame across the awaits; `out` is a reference and must
// outlive the task, which holds because `run` blocks on it.
asio::awaitable<void> read_reply(Response resp, ReadMode mode, Outcome& out) {
    // Set before the body is touched, so a body that breaks off is still reported as a reply, with
    // body_error filled.
    out.ok = true;
    out.status = resp.status();
    out.version = resp.version();
    out.url = resp.url();
    out.headers = resp.headers();
    if (mode == ReadMode::Bytes) {
        auto b = co_await resp.bytes();
        if (b) {
            out.body = std::move(b.value());
        } else {
            out.body_error = b.error().to_string();
            out.body_error_debug = b.error().debug_string();
        }
    } else if (mode == ReadMode::Frames) {
        // Reads until the End frame or an error. Frames received before an error stay in `out`, so
        // a test can see how far the body came.
        for (;;) {
            auto f = co_await resp.frame();
            if (!f) {
                out.body_error = f.error().to_string();
                out.body_error_debug = f.error().debug_string();
                break;
            }
            // End only stops the loop and is not stored; `to_python` relies on this when it treats
            // a frame that is not Data as trailers.
            if (f->kind == Frame::Kind::End) break;
            out.frames.push_back(std::move(f.value()));
        }
    }
}

// Takes the common base DynError, so the retry, client and Connect errors all go through here. The
// flag to debug_string selects the one-line or the pretty form, kept apart for Python.
void fill_error(const DynError& e, Outcome& out) {
    out.error = e.to_string();
    out.debug = e.debug_string(false);
    out.pretty = e.debug_string(true);
}

// Adds what a retry error knows of the reply. client() is null when the error holds no such part,
// and then err_has_body stays false.
void fill_retry(const retry::Error& e, Outcome& out) {
    out.err_status = e.status();
    if (auto* c = e.client()) {
        out.err_has_body = true;
        out.err_body = c->body;
    }
}

// Builds a list of (str, bytes) pairs rather than a dict, so order and repeated names are kept.
// Values are bytes because a header value need not be UTF-8.
PyObject* headers_list(const Headers& hs) {
    PyObject* l = PyList_New(0);
    for (const Header& h : hs) {
        // The `#` formats read their lengths as Py_ssize_t from the variable arguments, so the
        // casts are needed for the right width.
        PyObject* t = Py_BuildValue("(s#y#)", h.name.data(), (Py_ssize_t)h.name.size(), h.value.data(),
                                    (Py_ssize_t)h.value.size());
        PyList_Append(l, t);
        // PyList_Append took a reference of its own; this one has to be given up or the tuple
        // would leak.
        Py_DECREF(t);
    }
    return l;
}

PyObject* opt_bytes(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(s->data(), (Py_ssize_t)s->size());
}

// Bytes that are not valid UTF-8 become U+FFFD, so a broken error body can be shown instead of
// raising a decoding error.
PyObject* opt_str(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(s->data(), (Py_ssize_t)s->size(), "replace");
}

// Turns the outcome into a dict whose keys depend on `ok`. It creates Python objects, so it must
// run with the interpreter lock held, after the task has ended.
PyObject* to_python(const Outcome& o) {
    PyObject* d = PyDict_New();
    // Consumes the reference to `v`: the dict takes its own, then this one is dropped. That is why
    // callers pass freshly made objects, and why None goes in through Py_NewRef.
    auto put = [&](const char* k, PyObject* v) {
        PyDict_SetItemString(d, k, v);
        Py_DECREF(v);
    };
    put("ok", PyBool_FromLong(o.ok));
    if (o.ok) {
        put("status", PyLong_FromLong(o.status));
        put("version", PyUnicode_FromString(o.version.c_str()));
        put("url", PyUnicode_FromString(o.url.c_str()));
        put("headers", headers_list(o.headers));
        put("body", opt_bytes(o.body));
        PyObject* frames = PyList_New(0);
        for (const Frame& f : o.frames) {
            // Gives ("data", bytes) or ("trailers", list). The `N` format hands the new list's
            // reference to the tuple, so there is no release for it here.
            PyObject* t = f.kind == Frame::Kind::Data
                              ? Py_BuildValue("(sy#)", "data", f.data.data(), (Py_ssize_t)f.data.size())
                              : Py_BuildValue("(sN)", "trailers", headers_list(f.trailers));
            PyList_Append(frames, t);
            Py_DECREF(t);
        }
        put("frames", frames);
        put("body_error", opt_str(o.body_error));
        put("body_error_debug", opt_str(o.body_error_debug));
    } else {
        put("error", PyUnicode_DecodeUTF8(o.error.data(), (Py_ssize_t)o.error.size(), "replace"));
        put("debug", PyUnicode_DecodeUTF8(o.debug.data(), (Py_ssize_t)o.debug.size(), "replace"));
        put("pretty", PyUnicode_DecodeUTF8(o.pretty.data(), (Py_ssize_t)o.pretty.size(), "replace"));
        put("variant", PyUnicode_FromString(o.variant.c_str()));
        // An error dict has "status" in either case, so tests can read it without checking for the
        // key first; "body" appears only if err_has_body is set.
        if (o.err_status) put("status", PyLong_FromLong(*o.err_status));
        else put("status", Py_NewRef(Py_None));
        if (o.err_has_body) put("body", opt_str(o.err_body));
    }
    return d;
}

// The bridge from a Python call to the transport: gets the runtime, blocks on the task with the
// interpreter lock released, then converts the outcome. `make_task` is called once, with the
// Outcome to fill; it runs without the lock, so neither it nor its task may touch Python objects.
// Arguments must be converted to C++ values beforehand.
template <class F>
PyObject* run(F make_task) {
    rt::Runtime* r = runtime();
    if (!r) return nullptr;
    Outcome out;
    std::string fault;
    Py_BEGIN_ALLOW_THREADS try {
        // `out` is a local of this function, and the task may write to it by reference because the
        // call returns only when the task is done.
        rt::run_blocking(*r, make_task(out));
    } catch (const std::exception& e) {
        // Only the text is kept here: setting a Python exception needs the interpreter lock, which
        // is not held yet, and a C++ exception must not leave through the interpreter's C frames.
        fault = e.what();
    }
    Py_END_ALLOW_THREADS if (!fault.empty()) {
        PyErr_SetString(PyExc_RuntimeError, fault.c_str());
        return nullptr;
    }
    return to_python(out);
}

// Appends the (name, value) tuples of any iterable to `out`; None means no headers. On false a
// Python exception is set and `out` may already hold the earlier pairs, so callers give up the
// whole call.
bool parse_headers(PyObject* seq, Headers& out) {
    if (seq == Py_None) return true;
    PyObject* it = PyObject_GetIter(seq);
    if (!it) return false;
    while (PyObject* item = PyIter_Next(it)) {
        PyObject *k, *v;
        // `k` and `v` are borrowed from the tuple, so both are copied into `h` before the item is
        // released.
        bool ok = PyArg_ParseTuple(item, "OO", &k, &v);
        Header h;
        ok = ok && to_bytes(k, h.name) && to_bytes(v, h.value);
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        out.push_back(std::move(h));
    }
    Py_DECREF(it);
    // PyIter_Next returns null at the end and on an error alike; only the pending exception tells
    // a finished iterator from one that raised.
    return !PyErr_Occurred();
}

// A null mode and an unknown word both mean Bytes: "frames" gives Frames, "none" gives None,
// "frame" gives Bytes.
ReadMode parse_mode(const char* m) {
    std::string s = m ? m : "bytes";
    return s == "frames" ? ReadMode::Frames : s == "none" ? ReadMode::None : ReadMode::Bytes;
}

// Builds the request and sends it through send_raw() or send(), which differ in their error types;
// both end in the same Outcome fields. The inputs are taken by value so they live in the
// coroutine's frame, as the task runs across suspensions.
asio::awaitable<void> do_send(CloudClient c, std::string method, std::string url, Headers headers,
                              std::optional<std::string> body, bool raw, ReadMode mode, Outcome& out) {
    CloudRequestBuilder b = c.request(method, url);
    for (const Header& h : headers) b.header(h.name, h.value);
    if (body) b.body(std::move(*body));
    if (raw) {
        auto r = co_await std::move(b).send_raw();
        if (r) {
            // The reply is moved out of the result into `read_reply`, which owns it while the body
            // is read.
            co_await read_reply(std::move(r).value(), mode, out);
        } else if (auto* re = std::get_if<retry::Error>(&r.error())) {
            // The raw error is a variant of two types. The retry one also carries the reply's
            // status and body, so it goes through both fill functions.
            fill_error(*re, out);
            fill_retry(*re, out);
            out.variant = "retry";
        } else {
            // The variant's other alternative: with retry::Error ruled out above, std::get finds
            // error::Error here.
            fill_error(std::get<error::Error>(r.error()), out);
            out.variant = "error";
        }
        co_return;
    }
    auto r = co_await std::move(b).send();
    if (r) {
        co_await read_reply(std::move(r).value(), mode, out);
        co_return;
    }
    const error::Error& e = r.error();
    fill_error(e, out);
    // For send() the variant is the name of the error's kind, not the fixed "retry" or "error" of
    // the raw path.
    out.variant = error::kind_name(e.kind());
    // The retry error may be held inside the general one. When it is, its status and body are
    // reported as on the raw path; otherwise the cast gives null and "status" stays None.
    if (auto* re = dynamic_cast<const retry::Error*>(e.held().get())) fill_retry(*re, out);
}

PyObject* send(PyObject*, PyObject* args, PyObject* kw) {
    static const char* names[] = {"client", "method", "url", "headers", "body", "raw", "read", nullptr};
    PyObject *cap, *headers = Py_None, *body = Py_None;
    const char *method, *url, *mode = nullptr;
    int raw = 0;
    // `p` takes any object by its truth value, and `z` accepts None as well as a str, which leaves
    // `mode` null.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Oss|OOpz", const_cast<char**>(names), &cap, &method, &url, &headers,
                                     &body, &raw, &mode))
        return nullptr;
    CloudClient* c = unwrap(cap);
    if (!c) return nullptr;
    Headers hs;
    if (!parse_headers(headers, hs)) return nullptr;
    std::optional<std::string> b;
    if (body != Py_None) {
        // The optional is filled before converting, so body=b"" sends a present but empty body,
        // unlike body=None.
        b.emplace();
        if (!to_bytes(body, *b)) return nullptr;
    }
    // The task works on a copy of the client, not on the one inside the capsule.
    CloudClient copy = *c;
    ReadMode m = parse_mode(mode);
    // Captures by reference and moves `hs` and `b` out, which works because `run` calls this once
    // and before it returns. `method` and `url` still point into the Python strings here; they
    // become std::string as do_send's parameters.
    return run([&](Outcome& out) {
        return do_send(copy, method, url, std::move(hs), std::move(b), raw != 0, m, out);
    });
}

// ---------------------------------------------------------------------------
// The Connect adapter

struct TestBodyError final : DynError {
    // The error handed to the request's body stream when a test asks for `fail`; do_connect
    // recognises it by its type, not by this text.
    void display(std::string& out) const override { out += "the caller's stream failed"; }
    void debug(DebugWriter& w) const override { w.unit("TestBodyError"); }
};

// Sends one request through the Connect transport and fills the same Outcome as `do_send`, so both
// kinds of test read the same dict.
asio::awaitable<void> do_connect(connect::CloudTransport transport, connect::ConnectRequest req, ReadMode mode,
                                 Outcome& out) {
    auto r = co_await transport.send(std::move(req));
    if (r) {
        co_await read_reply(std::move(r).value(), mode, out);
        co_return;
    }
    const auto& e = r.error();
    fill_error(e, out);
    // Body and Build are named; every other kind is reported as "Http".
    out.variant = e.kind() == connect::CloudTransportError::Kind::Body    ? "Body"
                  : e.kind() == connect::CloudTransportError::Kind::Build ? "Build"
                                                                          : "Http";
    // Set only if the failure came with a reply; the body below follows the same rule through a
    // null pointer.
    out.err_status = e.reply_status();
    if (auto* b = e.reply_body()) {
        out.err_has_body = true;
        out.err_body = *b;
    }
    // Is the caller's own error reachable through the chain?
    for (const DynError* s = e.source(); s; s = s->source()) {
        // Matched by type along the source chain, starting below `e` itself. A body failure that
        // still carries the caller's error reads "Body+caller"; plain "Body" means it was lost on
        // the way.
        if (dynamic_cast<const TestBodyError*>(s)) out.variant += "+caller";
    }
}

PyObject* connect_send(PyObject*, PyObject* args, PyObject* kw) {
    static const char* names[] = {"client", "uri", "headers", "chunks", "fail", "read", nullptr};
    PyObject *cap, *headers = Py_None, *chunks = Py_None;
    const char *uri, *mode = nullptr;
    int fail = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|OOpz", const_cast<char**>(names), &cap, &uri, &headers, &chunks,
                                     &fail, &mode))
        return nullptr;
    CloudClient* c = unwrap(cap);
    if (!c) return nullptr;
    connect::ConnectRequest req;
    req.uri = uri;
    if (!parse_headers(headers, req.headers)) return nullptr;
    // Each item of `chunks` becomes one part of the stream, with its boundaries kept; None gives a
    // stream without parts.
    std::vector<std::string> parts;
    if (chunks != Py_None) {
        PyObject* it = PyObject_GetIter(chunks);
        if (!it) return nullptr;
        while (PyObject* item = PyIter_Next(it)) {
            std::string s;
            bool ok = to_bytes(item, s);
            Py_DECREF(item);
            if (!ok) {
                Py_DECREF(it);
                return nullptr;
            }
            parts.push_back(std::move(s));
        }
        Py_DECREF(it);
        // As in `parse_headers`, the loop also ends when the iterator raises, and that must not be
        // taken for the end of the chunks.
        if (PyErr_Occurred()) return nullptr;
    }
    // The request owns its body stream. A null error stands for a stream that does not fail.
    req.body = std::make_unique<connect::ChunkStream>(std::move(parts),
                                                      fail ? std::make_shared<TestBodyError>() : nullptr);
    connect::CloudTransport transport(*c);
    ReadMode m = parse_mode(mode);
    // `req` is moved into the task, as its body has a single owner; `run` calling the factory once
    // makes that possible.
    return run([&](Outcome& out) { return do_connect(transport, std::move(req), m, out); });
}

// ---------------------------------------------------------------------------
// Many requests at once, on one client

asio::awaitable<std::optional<std::string>> get_one(CloudClient c, std::string url,
                                                    std::optional<std::string> body = std::nullopt) {
    // The presence of a body picks the method, so an empty body still gives a POST.
    auto b0 = c.request(body ? "POST" : "GET", url);
    if (body) b0.body(std::move(*body));
    auto r = co_await std::move(b0).send();
    // The result is the error's text, and no value means success. A request succeeds only when its
    // body was read to the end as well.
    if (!r) co_return r.error().to_string();
    auto b = co_await r->bytes();
    if (!b) co_return b.error().to_string();
    co_return std::nullopt;
}

// `n` requests started on the runtime's workers at once (tasks, whose
// transfers no blocking caller reads): GETs, or POSTs of `body` when given.
PyObject* send_many(PyObject*, PyObject* args) {
    PyObject* cap;
    const char* url;
    long n;
    PyObject* body_obj = Py_None;
    if (!PyArg_ParseTuple(args, "Osl|O", &cap, &url, &n, &body_obj)) return nullptr;
    CloudClient* c = unwrap(cap);
    if (!c) return nullptr;
    std::optional<std::string> body;
    if (body_obj != Py_None) {
        body.emplace();
        if (!to_bytes(body_obj, *body)) return nullptr;
    }
    rt::Runtime* r = runtime();
    if (!r) return nullptr;
    // One slot per request, filled by index, so errors come out in starting order whatever order
    // the requests finish in.
    std::vector<std::optional<std::string>> results(static_cast<size_t>(n));
    CloudClient copy = *c;
    std::string u = url;
    double secs = 0;
    Py_BEGIN_ALLOW_THREADS {
        std::mutex mu;
        std::condition_variable cv;
        long left = n;
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            // Each task gets its own copies of the client, the address and the body. The
            // completion handler refers to locals of this block, which is why the block waits for
            // the last handler before it ends.
            asio::co_spawn(r->executor(), get_one(copy, u, body),
                           [&, i](std::exception_ptr e, std::optional<std::string> v) {
                               // Handlers run on the runtime's workers, possibly several at a
                               // time; the mutex guards both the results and the count.
                               std::lock_guard<std::mutex> lock(mu);
                               results[static_cast<size_t>(i)] = e ? std::optional<std::string>("exception") : v;
                               // Notified while the mutex is held: the waiter cannot leave its
                               // wait, and so destroy `cv` and `mu`, until this handler lets go of
                               // the lock.
                               if (--left == 0) cv.notify_one();
                           });
        }
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return left == 0; });
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Py_END_ALLOW_THREADS;
    // Only the failures are listed. With 10 requests of which 2 fail, the list has 2 texts and the
    // other 8 leave no entry.
    PyObject* errors = PyList_New(0);
    for (auto& e : results) {
        if (e) {
            PyObject* s = PyUnicode_FromString(e->c_str());
            PyList_Append(errors, s);
            Py_DECREF(s);
        }
    }
    return Py_BuildValue("(Nd)", errors, secs);
}

// Sequential GETs, each run to completion through the blocking entry as a
// family's method does; returns the seconds taken.
PyObject* get_loop(PyObject*, PyObject* args) {
    PyObject* cap;
    const char* url;
    long n;
    if (!PyArg_ParseTuple(args, "Osl", &cap, &url, &n)) return nullptr;
    CloudClient* c = unwrap(cap);
    if (!c) return nullptr;
    rt::Runtime* r = runtime();
    if (!r) return nullptr;
    std::string u = url;
    long failures = 0;
    double secs = 0;
    Py_BEGIN_ALLOW_THREADS {
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            // The next request starts only after this one has returned, so the time measures
            // latency added up, where `send_many` measures requests overlapping.
            auto e = rt::run_blocking(*r, get_one(*c, u));
            // Failures are counted and their texts dropped; the loop goes on, so the time still
            // covers `n` attempts.
            if (e) ++failures;
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Py_END_ALLOW_THREADS;
    return Py_BuildValue("(dl)", secs, failures);
}

// The same loop with libcurl's easy interface (the peer of the benchmark).
size_t sink_cb(char*, size_t s, size_t n, void*) { return s * n; }

// Runs `n` GETs on one easy handle, so libcurl can reuse the connection between them. The body is
// discarded by `sink_cb`, which reports every byte as taken; a smaller number would make curl fail
// the transfer. The empty proxy setting keeps proxy variables of the environment out of the
// measurement.
PyObject* easy_loop(PyObject*, PyObject* args) {
    const char* url;
    long n;
    if (!PyArg_ParseTuple(args, "sl", &url, &n)) return nullptr;
    long failures = 0;
    double secs = 0;
    Py_BEGIN_ALLOW_THREADS {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink_cb);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            // Counts transfer failures only: without CURLOPT_FAILONERROR a reply of status 500 is
            // still CURLE_OK.
            if (curl_easy_perform(e) != CURLE_OK) ++failures;
        }
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        curl_easy_cleanup(e);
    }
    Py_END_ALLOW_THREADS;
    return Py_BuildValue("(dl)", secs, failures);
}

// Releases the interpreter lock, works (spins) for `us` microseconds and
// takes the lock back: a call that does nothing but what every blocking
// call of the clients does with the lock, the benchmarks' measure of what
// the interpreter itself allows threads calling at once.
PyObject* spin_unlocked(PyObject*, PyObject* arg) {
    double us = PyFloat_AsDouble(arg);
    // -1.0 is both the error value and a legal argument, so the pending exception decides. A zero
    // or negative time passes and the loop ends at once.
    if (us == -1.0 && PyErr_Occurred()) return nullptr;
    // Spins instead of sleeping, so the thread keeps its processor busy and the scheduler's
    // wake-up delay stays out of the figure.
    Py_BEGIN_ALLOW_THREADS {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
}

// Starts a GET, cancels it after `after` seconds (as dropping the call would)
// and reports how it ended: "aborted", "reply" or "error".
PyObject* send_cancel(PyObject*, PyObject* args) {
    PyObject* cap;
    const char* url;
    double after;
    if (!PyArg_ParseTuple(args, "Osd", &cap, &url, &after)) return nullptr;
    CloudClient* c = unwrap(cap);
    if (!c) return nullptr;
    rt::Runtime* r = runtime();
    if (!r) return nullptr;
    std::string how;
    CloudClient copy = *c;
    std::string u = url;
    // The task runs on a strand, and the signal is emitted by a post to that same strand, because
    // a cancellation signal must not be emitted while the task it cancels is running on another
    // thread.
    Py_BEGIN_ALLOW_THREADS {
        auto strand = asio::make_strand(r->executor());
        asio::cancellation_signal sig;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        auto task = [](CloudClient cl, std::string url) -> asio::awaitable<std::string> {
            auto res = co_await cl.request("GET", url).send();
            co_return res ? "reply" : "error";
        };
        asio::co_spawn(strand, task(copy, u),
                       asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, std::string v) {
                           std::lock_guard<std::mutex> lock(mu);
                           // An exception is how a cancelled coroutine ends, so it is reported as
                           // "aborted"; a task that ran to its end gives its own word, "reply" or
                           // "error".
                           how = e ? "aborted" : v;
                           done = true;
                           cv.notify_one();
                       }));
        std::this_thread::sleep_for(std::chrono::duration<double>(after));
        asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done; });
    }
    Py_END_ALLOW_THREADS;
    return PyUnicode_FromString(how.c_str());
}

// ---------------------------------------------------------------------------
// Log events

std::mutex log_mu;
// Filled by the sink and emptied by `take_logs`, under log_mu. Turning capture off does not clear
// it, so events gathered before remain until they are taken.
std::vector<retry::LogEvent> logs;

PyObject* capture_logs(PyObject*, PyObject* arg) {
    int on = PyObject_IsTrue(arg);
    if (on < 0) return nullptr;
    if (on) {
        // The sink touches no Python object, as it can be called while the interpreter lock is
        // released; it copies the event and leaves the conversion to `take_logs`.
        retry::set_log_sink([](const retry::LogEvent& ev) {
            std::lock_guard<std::mutex> lock(log_mu);
            logs.push_back(ev);
        });
    } else {
        // An empty sink replaces the one that stores events, so `logs` stops growing.
        retry::set_log_sink({});
    }
    Py_RETURN_NONE;
}

PyObject* take_logs(PyObject*, PyObject*) {
    std::vector<retry::LogEvent> taken;
    {
        std::lock_guard<std::mutex> lock(log_mu);
        // Swapping takes the events and empties the shared list in one step, so an event is
        // returned once. The Python objects are built after the mutex is released, and logging
        // threads are not held up by that.
        taken.swap(logs);
    }
    PyObject* l = PyList_New(0);
    for (auto& ev : taken) {
        PyObject* t = Py_BuildValue("(ssss)", ev.level, ev.target, ev.module_path, ev.message.c_str());
        PyList_Append(l, t);
        Py_DECREF(t);
    }
    return l;
}

// Sleeps of blocking callers that ran out their time although work was
// waiting for them (see common::runtime::lost_wakeups).
// The version of the libcurl this module is linked with, as (major, minor,
// patch): what the transport's limits and curl's own behaviour depend on.
PyObject* libcurl_version(PyObject*, PyObject*) {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // The version is packed with one byte per part: 0x080C01 gives (8, 12, 1). Without version
    // data the result is (0, 0, 0).
    unsigned n = v ? v->version_num : 0;
    return Py_BuildValue("(III)", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

PyObject* lost_wakeups(PyObject*, PyObject*) {
    // The total kept by the copy of the runtime linked into this module. It is a running count, so
    // a test compares readings from before and after.
    return PyLong_FromUnsignedLongLong(common::runtime::lost_wakeups());
}

// Sockets the transport ran again for news of their connection, transfers
// it ran again after they waited without news, and those of them the run
// rescued (see http/testing.hpp).
PyObject* connection_reruns(PyObject*, PyObject*) {
    // A reading, like the two counters that follow; taking it changes nothing here.
    return PyLong_FromUnsignedLongLong(dezudad_http::testing::connection_reruns());
}

PyObject* backstop_runs(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(dezudad_http::testing::backstop_runs());
}

PyObject* backstop_rescues(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(dezudad_http::testing::backstop_rescues());
}

// gate_rule_breaks(): (count, the first one's text) of the stream gates'
// rules found broken after a decision (see http/testing.hpp).
PyObject* gate_rule_breaks(PyObject*, PyObject*) {
    std::string first = dezudad_http::testing::gate_first_break();
    // `K` reads an unsigned long long from the variable arguments, hence the cast; the text goes
    // with its length and is copied into a str.
    return Py_BuildValue("(Ks#)", (unsigned long long)dezudad_http::testing::gate_rule_breaks(), first.data(),
                         Py_ssize_t(first.size()));
}

// set_readiness_watched(on): whether sockets are watched (see http/testing.hpp).
PyObject* stalled_ends(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(dezudad_http::testing::stalled_ends());
}

PyObject* set_readiness_watched(PyObject*, PyObject* on) {
    // Takes any object by its truth value; -1 means its truth test raised, and the switch is then
    // left as it was.
    int v = PyObject_IsTrue(on);
    if (v < 0) return nullptr;
    // The switch stays as set after the call returns, so a test that changes it has to set it back
    // for those that follow. The same holds for the other setters below.
    dezudad_http::testing::set_readiness_watched(v != 0);
    Py_RETURN_NONE;
}

// set_failure_reads_seen(on): whether the dead-connection check sees what
// was read between failures (see http/testing.hpp).
PyObject* set_failure_reads_seen(PyObject*, PyObject* on) {
    int v = PyObject_IsTrue(on);
    if (v < 0) return nullptr;
    dezudad_http::testing::set_failure_reads_seen(v != 0);
    Py_RETURN_NONE;
}

// set_follow_pause(ms): how long the shard pauses before it runs again the
// connections a run read from (see http/testing.hpp).
PyObject* set_follow_pause(PyObject*, PyObject* ms) {
    long v = PyLong_AsLong(ms);
    // PyLong_AsLong returns -1 for an error and for the number -1; only the pending exception
    // separates them, so a real -1 is passed on.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    dezudad_http::testing::set_follow_pause(static_cast<int>(v));
    Py_RETURN_NONE;
}

// set_connection_max_age(seconds): how long curl keeps an idle connection
// for reuse in clients made from now on (see http/testing.hpp).
PyObject* set_connection_max_age(PyObject*, PyObject* seconds) {
    long v = PyLong_AsLong(seconds);
    // The same check as in `set_follow_pause`: an argument of -1 gets through to the transport.
    if (v == -1 && PyErr_Occurred()) return nullptr;
    dezudad_http::testing::set_connection_max_age(v);
    Py_RETURN_NONE;
}

// set_idle_reset(on): whether an ended idle pooled TLS connection is reset
// as it is found (see http/testing.hpp).
PyObject* set_idle_reset(PyObject*, PyObject* on) {
    int v = PyObject_IsTrue(on);
    if (v < 0) return nullptr;
    dezudad_http::testing::set_idle_reset(v != 0);
    Py_RETURN_NONE;
}

// set_head_room(on): whether an https request's receive buffer has room for
// the largest HTTP/2 head, as set_quirk("h2_head_in_pieces", on) (see
// http/testing.hpp).
PyObject* set_head_room(PyObject*, PyObject* on) {
    int v = PyObject_IsTrue(on);
    if (v < 0) return nullptr;
    dezudad_http::testing::set_head_room(v != 0);
    Py_RETURN_NONE;
}

// set_openssl_reads_cert_dir(on): whether new stores read SSL_CERT_DIR
// through OpenSSL's own lookup (see http/testing.hpp).
PyObject* set_openssl_reads_cert_dir(PyObject*, PyObject* on) {
    int v = PyObject_IsTrue(on);
    if (v < 0) return nullptr;
    dezudad_http::testing::set_openssl_reads_cert_dir(v != 0);
    Py_RETURN_NONE;
}

// quirks(): {name: on} for each of libcurl's quirks the transport
// compensates, as decided from the linked libcurl and SDK_TEST_QUIRKS (the
// switches that reach _client's copy of the transport too) unless a test
// switched it here; set_quirk(name, on) switches one's compensation in this
// module's copy alone and returns whether it was on (ValueError for a name
// that is no quirk's). See http/quirks.hpp.
PyObject* quirks(PyObject*, PyObject*) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (const auto& [name, on] : dezudad_http::testing::quirks()) {
        // The dict takes its own references to the key and to True or False, so nothing is
        // released here on success; on failure the half-filled dict is dropped.
        if (PyDict_SetItemString(d, name.c_str(), on ? Py_True : Py_False) != 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// Returns the earlier state so a test can restore it: was = set_quirk(name, False), then
// set_quirk(name, was) at the end.
PyObject* set_quirk(PyObject*, PyObject* args) {
    const char* name = nullptr;
    int on = 0;
    if (!PyArg_ParseTuple(args, "sp", &name, &on)) return nullptr;
    bool was = false;
    // Looked up before the switch below, which overwrites the flag. An unknown name leaves `was`
    // false, but then the call raises and the value is not returned.
    for (const auto& [n, flag] : dezudad_http::testing::quirks()) {
        if (n == name) was = flag;
    }
    if (!dezudad_http::testing::set_quirk(name, on != 0)) {
        PyErr_Format(PyExc_ValueError, "no quirk is named %s", name);
        return nullptr;
    }
    return PyBool_FromLong(was);
}

// libcurl_quirks(): {name: whether the linked libcurl has the behaviour}, as
// measured on its release or the nearest measured one, whatever the
// switches: what tests that depend on libcurl's own behaviour ask.
PyObject* libcurl_quirks(PyObject*, PyObject*) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (const auto& row : dezudad_http::testing::quirk_table()) {
        // Reports the table's libcurl_has, not the current flag, so set_quirk does not alter this
        // answer.
        if (PyDict_SetItemString(d, row.name.c_str(), row.libcurl_has ? Py_True : Py_False) != 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// quirk_tests(): {name: [pytest selection, ...]}, each quirk's tests as
// quirks.cpp lists them ("; " between selections).
PyObject* quirk_tests(PyObject*, PyObject*) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    for (const auto& row : dezudad_http::testing::quirk_table()) {
        PyObject* l = PyList_New(0);
        if (!l) {
            Py_DECREF(d);
            return nullptr;
        }
        std::string_view rest = row.tests;
        // Cuts off one selection per turn. For "a; b" the separator is found at 1, giving "a" and
        // leaving "b"; the next search finds none, so the item is all of "b" and the rest becomes
        // empty. A row without tests gives an empty list.
        while (!rest.empty()) {
            std::size_t n = rest.find("; ");
            std::string_view item = rest.substr(0, n);
            rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 2);
            PyObject* t = PyUnicode_FromStringAndSize(item.data(), Py_ssize_t(item.size()));
            if (!t || PyList_Append(l, t) != 0) {
                // `t` is null if making the str failed and set if only the append failed, so the
                // release has to accept both.
                Py_XDECREF(t);
                Py_DECREF(l);
                Py_DECREF(d);
                return nullptr;
            }
            Py_DECREF(t);
        }
        int r = PyDict_SetItemString(d, row.name.c_str(), l);
        // The dict holds its own reference if the insertion worked, so this one is released either
        // way, before the result is checked.
        Py_DECREF(l);
        if (r != 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// quirks_measured_on(): the measured libcurl release, as (major, minor,
// patch), whose findings the flags come from.
PyObject* quirks_measured_on(PyObject*, PyObject*) {
    unsigned n = dezudad_http::testing::quirks_measured_on();
    // Unpacked as in `libcurl_version`, so tests can compare the two tuples directly.
    return Py_BuildValue("(III)", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

// The flags must match each function's parameters: METH_KEYWORDS functions take a third argument
// and so need the cast to PyCFunction, METH_O ones receive their single argument directly, and
// METH_NOARGS ones get null for it. The null row ends the table.
PyMethodDef methods[] = {
    {"new_client", (PyCFunction)(void (*)())new_client, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"copy_client", copy_client, METH_O, nullptr},
    {"client_settings", client_settings, METH_O, nullptr},
    {"send", (PyCFunction)(void (*)())send, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"connect_send", (PyCFunction)(void (*)())connect_send, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"send_many", send_many, METH_VARARGS, nullptr},
    {"get_loop", get_loop, METH_VARARGS, nullptr},
    {"easy_loop", easy_loop, METH_VARARGS, nullptr},
    {"spin_unlocked", spin_unlocked, METH_O, nullptr},
    {"send_cancel", send_cancel, METH_VARARGS, nullptr},
    {"capture_logs", capture_logs, METH_O, nullptr},
    {"take_logs", take_logs, METH_NOARGS, nullptr},
    {"libcurl_version", libcurl_version, METH_NOARGS, nullptr},
    {"lost_wakeups", lost_wakeups, METH_NOARGS, nullptr},
    {"connection_reruns", connection_reruns, METH_NOARGS, nullptr},
    {"backstop_runs", backstop_runs, METH_NOARGS, nullptr},
    {"backstop_rescues", backstop_rescues, METH_NOARGS, nullptr},
    {"gate_rule_breaks", gate_rule_breaks, METH_NOARGS, nullptr},
    {"stalled_ends", stalled_ends, METH_NOARGS, nullptr},
    {"set_readiness_watched", set_readiness_watched, METH_O, nullptr},
    {"set_failure_reads_seen", set_failure_reads_seen, METH_O, nullptr},
    {"set_follow_pause", set_follow_pause, METH_O, nullptr},
    {"set_connection_max_age", set_connection_max_age, METH_O, nullptr},
    {"set_idle_reset", set_idle_reset, METH_O, nullptr},
    {"set_head_room", set_head_room, METH_O, nullptr},
    {"set_openssl_reads_cert_dir", set_openssl_reads_cert_dir, METH_O, nullptr},
    {"quirks", quirks, METH_NOARGS, nullptr},
    {"set_quirk", set_quirk, METH_VARARGS, nullptr},
    {"libcurl_quirks", libcurl_quirks, METH_NOARGS, nullptr},
    {"quirk_tests", quirk_tests, METH_NOARGS, nullptr},
    {"quirks_measured_on", quirks_measured_on, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, here the runtime slot and the
// captured logs, and so does not support sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_http_testing", "Test access to the HTTP transport.", -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__http_testing() {
    // A switch that names no quirk would leave its flag as decided, and a
    // run meant to show the compensation's need would pass for nothing.
    auto bad = dezudad_http::testing::quirk_switch_errors();
    // Fails the import itself, so the mistake shows before a single test has run, and lists all
    // the unknown names at once, separated by commas.
    if (!bad.empty()) {
        std::string names;
        for (const auto& b : bad) names += (names.empty() ? "" : ", ") + b;
        PyErr_Format(PyExc_ImportError, "SDK_TEST_QUIRKS names no quirk: %s", names.c_str());
        return nullptr;
    }
    return PyModule_Create(&module_def);
}
