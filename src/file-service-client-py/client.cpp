#include "file-service-client-py/client.hpp"

#include "common/py/args.hpp"
#include "common/py/bridge.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/py/once.hpp"
#include "common/url/url.hpp"
#include "file-service-client-py/error.hpp"
#include "file-service-client-py/results.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/mman.h>

namespace file_service_client_py::client {

namespace fsc = dezudad_file_service_client;
namespace fs = dezudad_file_service_client::fs;

common::py::FamilyRuntime& runtime() {
    static common::py::FamilyRuntime* rt =
        new common::py::FamilyRuntime(0, common::py::BuildFailure::RuntimeError);
    return *rt;
}

asio::awaitable<fsc::ClientResult<std::vector<fs::DirectoryEntry>>> collect_listing(
    fsc::FilesServiceConnectClient client, fs::ListDirectoryStreamRequest request) {
    auto stream = co_await client.list_directory_stream(request);
    if (!stream) co_return common::Err{std::move(stream).error()};
    std::vector<fs::DirectoryEntry> out;
    for (;;) {
        auto next = co_await stream->next();
        if (!next) co_return common::Err{std::move(next).error()};
        if (!next->has_value()) break;
        out.push_back(std::move(**next));
    }
    co_return out;
}

namespace {

struct ClientObject {
    PyObject_HEAD
    fsc::FilesServiceConnectClient* client;  // made by the constructor, never changed
};

common::py::OnceSlot type_slot;

fsc::FilesServiceConnectClient& native(PyObject* self) { return *reinterpret_cast<ClientObject*>(self)->client; }

// Converts the bound argument of parameter `name` (nullptr: not given).
bool arg(PyObject* obj, const char* name, std::string& out) {
    return common::py::from_py(obj, out) || common::py::name_argument_error(name);
}
bool arg(PyObject* obj, const char* name, bool& out) {
    if (obj == nullptr) return (out = false), true;
    return common::py::from_py(obj, out) || common::py::name_argument_error(name);
}
template <class T>
bool arg(PyObject* obj, const char* name, std::optional<T>& out) {
    if (obj == nullptr || obj == Py_None) return true;
    T v{};
    if (!common::py::from_py(obj, v)) return common::py::name_argument_error(name);
    out = std::move(v);
    return true;
}

// The upload's data: a bytes object is read in place (a reference is held
// for the call; it cannot change), a bytearray is copied once, any other
// sequence is read item by item as bytes from 0 to 255.
struct ByteData {
    PyObject* held = nullptr;  // the bytes object read in place
    std::string copy;
    std::string_view view;
    ~ByteData() { Py_XDECREF(held); }
};

bool set_byte_overflow() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

bool byte_data(PyObject* obj, ByteData& out) {
    if (PyBytes_Check(obj)) {
        out.held = Py_NewRef(obj);
        out.view = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        out.copy.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
        out.view = out.copy;
        return true;
    }
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return common::py::name_argument_error("data");
    }
    if (!PySequence_Check(obj)) {
        common::py::set_not_instance(obj, "Sequence");
        return common::py::name_argument_error("data");
    }
    out.copy.reserve(static_cast<std::size_t>(common::py::reserve_hint(obj)));  // capped; a lying length is harmless
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) return common::py::name_argument_error("data");
    while (PyObject* item = PyIter_Next(it)) {
        PyObject* index = PyNumber_Index(item);
        Py_DECREF(item);
        if (index == nullptr) {
            Py_DECREF(it);
            return common::py::name_argument_error("data");
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(it);
            return false;
        }
        if (overflow != 0 || v < 0 || v > 255) {
            Py_DECREF(it);
            return set_byte_overflow();
        }
        out.copy.push_back(static_cast<char>(v));
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return common::py::name_argument_error("data");
    out.view = out.copy;
    return true;
}

// One blocking call: gets the runtime (nothing is sent without it), runs
// the task with the interpreter lock released, then converts the result
// with the lock held again.
template <class MakeTask, class Convert>
PyObject* call(MakeTask&& make_task, Convert&& convert) {
    common::runtime::Runtime* rt = runtime().get();
    if (rt == nullptr) return nullptr;
    auto result = common::py::run_blocking(*rt, make_task);
    if (!result) return error::raise(result.error());
    return convert(std::move(*result));
}

// A download's data as one new bytes object, written straight into it: the
// object is made for the reply's announced length (capped: the length is
// the server's word) and grown in place when more comes (a large block's
// pages move without being copied), then trimmed to the data. Each
// message's data is copied once, from the transport's receive buffer to its
// place in the result, with the interpreter lock released; the object is
// only made and resized with the lock held, between runs of the call.
template <class T>
using rpc_result = fsc::rpc::Result<T>;

constexpr std::size_t kFirstRoom = std::size_t{1} << 20;
constexpr std::size_t kHintLimit = std::size_t{1} << 31;

// The result's memory made ready ahead of the data, on a thread of its own:
// page faults (a fresh page zeroed and mapped per 4 KiB) are most of what
// writing a large result costs, and here they are paid beside the transfer
// instead of in its way. (Huge pages would fault less, but asking for them
// makes a fault wait for the kernel to compact memory, which was measured
// to cost more than it saves.) Never more than
// `kAhead` beyond the data written so far, so a reply that announces more
// than it sends costs no more memory than that. The contents are not
// touched (the kernel only maps the pages), so it runs while data is
// written; it is stopped before the buffer moves or goes.
class Prefault {
public:
    static constexpr std::size_t kFrom = std::size_t{64} << 20;  // for results at least this large
    static constexpr std::size_t kAhead = std::size_t{48} << 20;
    static constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    static constexpr std::uintptr_t kPage = 4096;
    // A thread alone faults in pages more slowly than loopback fills them.
    static constexpr int kThreads = 2;

    Prefault(char* at, std::size_t n, const fsc::DownloadCollector& job) : job_(job) {
#ifdef __linux__
        if (n < kFrom) return;
        base_ = reinterpret_cast<std::uintptr_t>(at);
        next_ = (base_ + kPage - 1) & ~(kPage - 1);
        to_ = (base_ + n) & ~(kPage - 1);
        try {
            for (auto& t : threads_) t = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the writer faults its pages itself.
        }
#else
        (void)at;
        (void)n;
#endif
    }
    ~Prefault() {
        stop_.store(true, std::memory_order_relaxed);
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    Prefault(const Prefault&) = delete;
    Prefault& operator=(const Prefault&) = delete;

private:
    // Takes the next step of pages once the data is close enough to it.
    void run() {
#ifdef __linux__
        while (!stop_.load(std::memory_order_relaxed)) {
            std::uintptr_t at = next_.load(std::memory_order_relaxed);
            if (at >= to_) return;
            if (at >= base_ + job_.progress() + kAhead) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            std::uintptr_t end = std::min(to_, at + kStep);
            if (!next_.compare_exchange_weak(at, end, std::memory_order_relaxed)) continue;
            if (::madvise(reinterpret_cast<void*>(at), end - at, kPopulateWrite) != 0) {
                stop_.store(true, std::memory_order_relaxed);  // not offered here
                return;
            }
        }
#endif
    }

#ifdef MADV_POPULATE_WRITE
    static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
    static constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif
    const fsc::DownloadCollector& job_;
    std::uintptr_t base_ = 0, to_ = 0;
    std::atomic<std::uintptr_t> next_{0};
    std::atomic<bool> stop_{false};
    std::thread threads_[kThreads];
};

PyObject* collect_bytes(common::runtime::Runtime& rt, const fsc::FilesServiceConnectClient& client,
                        const fs::DownloadFileRequest& request) {
    auto opened = common::py::run_blocking(rt, [&] { return client.download_collector(request); });
    if (!opened) return error::raise(opened.error());
    fsc::DownloadCollector job = std::move(*opened);
    // The result, released on every way out but the last.
    struct Result {
        PyObject* bytes = nullptr;
        ~Result() { Py_XDECREF(bytes); }
    } out;
    std::size_t cap = kFirstRoom;
    if (std::optional<std::uint64_t> hint = job.size_hint(); hint && *hint > 0) {
        cap = static_cast<std::size_t>(std::min<std::uint64_t>(*hint, kHintLimit));
        out.bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
        if (out.bytes == nullptr) {
            PyErr_Clear();  // too much to set aside at once: grow as the data comes
            cap = kFirstRoom;
        }
    }
    if (out.bytes == nullptr) out.bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
    if (out.bytes == nullptr) return nullptr;
    std::size_t size = 0;
    for (;;) {
        char* at = PyBytes_AS_STRING(out.bytes);
        std::optional<rpc_result<fsc::DownloadCollector::Step>> step;
        {
            Prefault ready(at, cap, job);
            step.emplace(common::py::run_blocking(rt, [&] { return job.fill(at, cap, size); }));
        }
        if (!*step) return error::raise(fsc::error::Error(std::move(*step).error()));
        if (**step == fsc::DownloadCollector::Step::Done) break;
        std::size_t want = size + job.room_needed();
        std::size_t grown = cap > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2 ? want : std::max(2 * cap, want);
        if (want < size || grown > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
        // Grown in place: on failure the object is gone and MemoryError set.
        if (_PyBytes_Resize(&out.bytes, static_cast<Py_ssize_t>(grown)) < 0) return nullptr;
        cap = grown;
    }
    if (_PyBytes_Resize(&out.bytes, static_cast<Py_ssize_t>(size)) < 0) return nullptr;
    return std::exchange(out.bytes, nullptr);
}

PyObject* none(std::monostate) { return Py_NewRef(Py_None); }

template <class M>
PyObject* wrap_reply(M&& m) {
    return results::wrap(std::move(m));
}

// Method entries: bind, convert, build the request, run.
#define FS_SIGNATURE(var, method, required, ...)                                         \
    static const char* const var##_names[] = {__VA_ARGS__};                              \
    static common::py::Signature var{"FileServiceClient." method, var##_names,           \
                                     static_cast<Py_ssize_t>(std::size(var##_names)), required, \
                                     nullptr, true}

template <class Request, class Run, class Convert>
PyObject* path_method(const common::py::Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Run run, Convert convert) {
    try {
        PyObject* bound[1];
        if (!common::py::bind(sig, args, static_cast<size_t>(nargs), kwnames, bound)) return nullptr;
        Request request;
        if (!arg(bound[0], "path", request.path)) return nullptr;
        fsc::FilesServiceConnectClient copy = native(self);
        return call([&] { return run(copy, request); }, convert);
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

PyObject* delete_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FS_SIGNATURE(sig, "delete_file", 1, "path");
    return path_method<fs::DeleteFileRequest>(
        sig, self, args, nargs, kwnames,
        [](const fsc::FilesServiceConnectClient& c, const fs::DeleteFileRequest& r) { return c.delete_file(r); }, none);
}

PyObject* delete_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FS_SIGNATURE(sig, "delete_directory", 1, "path");
    return path_method<fs::DeleteDirectoryRequest>(
        sig, self, args, nargs, kwnames,
        [](const fsc::FilesServiceConnectClient& c, const fs::DeleteDirectoryRequest& r) {
            return c.delete_directory(r);
        },
        none);
}

PyObject* create_directory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FS_SIGNATURE(sig, "create_directory", 1, "path");
    return path_method<fs::CreateDirectoryRequest>(
        sig, self, args, nargs, kwnames,
        [](const fsc::FilesServiceConnectClient& c, const fs::CreateDirectoryRequest& r) {
            return c.create_directory(r);
        },
        wrap_reply<fs::DirectoryMetadata>);
}

PyObject* get_directory_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FS_SIGNATURE(sig, "get_directory_metadata", 1, "path");
    return path_method<fs::GetDirectoryMetadataRequest>(
        sig, self, args, nargs, kwnames,
        [](const fsc::FilesServiceConnectClient& c, const fs::GetDirectoryMetadataRequest& r) {
            return c.get_directory_metadata(r);
        },
        wrap_reply<fs::DirectoryMetadata>);
}

PyObject* get_file_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    FS_SIGNATURE(sig, "get_file_metadata", 1, "path");
    return path_method<fs::GetFileMetadataRequest>(
        sig, self, args, nargs, kwnames,
        [](const fsc::FilesServiceConnectClient& c, const fs::GetFileMetadataRequest& r) {
            return c.get_file_metadata(r);
        },
        wrap_reply<fs::FileMetadata>);
}

PyObject* list_directory_contents(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        FS_SIGNATURE(sig, "list_directory_contents", 1, "path", "max_results", "page_token");
        PyObject* bound[3];
        if (!common::py::bind(sig, args, static_cast<size_t>(nargs), kwnames, bound)) return nullptr;
        fs::ListDirectoryContentsRequest request;
        if (!arg(bound[0], "path", request.path) || !arg(bound[1], "max_results", request.max_results) ||
            !arg(bound[2], "page_token", request.page_token)) {
            return nullptr;
        }
        fsc::FilesServiceConnectClient copy = native(self);
        return call([&] { return copy.list_directory_contents(request); },
                    wrap_reply<fs::ListDirectoryContentsResponse>);
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

PyObject* list_directory_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        FS_SIGNATURE(sig, "list_directory_stream", 1, "path", "recursive", "start_after", "max_results");
        PyObject* bound[4];
        if (!common::py::bind(sig, args, static_cast<size_t>(nargs), kwnames, bound)) return nullptr;
        fs::ListDirectoryStreamRequest request;
        if (!arg(bound[0], "path", request.path) || !arg(bound[1], "recursive", request.recursive) ||
            !arg(bound[2], "start_after", request.start_after) ||
            !arg(bound[3], "max_results", request.max_results)) {
            return nullptr;
        }
        fsc::FilesServiceConnectClient copy = native(self);
        return call([&] { return collect_listing(copy, std::move(request)); },
                    [](std::vector<fs::DirectoryEntry>&& entries) { return results::wrap_entries(std::move(entries)); });
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

PyObject* download_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        FS_SIGNATURE(sig, "download_file", 1, "path", "offset", "length");
        PyObject* bound[3];
        if (!common::py::bind(sig, args, static_cast<size_t>(nargs), kwnames, bound)) return nullptr;
        fs::DownloadFileRequest request;
        if (!arg(bound[0], "path", request.path) || !arg(bound[1], "offset", request.offset) ||
            !arg(bound[2], "length", request.length)) {
            return nullptr;
        }
        common::runtime::Runtime* rt = runtime().get();
        if (rt == nullptr) return nullptr;
        fsc::FilesServiceConnectClient copy = native(self);
        return collect_bytes(*rt, copy, request);
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

// Two messages, whatever the size of the data: the path and the options,
// then the data alone (sent from the caller's buffer).
PyObject* upload_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        FS_SIGNATURE(sig, "upload_file", 2, "path", "data", "content_type", "content_sha256", "if_content_sha256",
                     "if_not_exists", "if_etag");
        PyObject* bound[7];
        if (!common::py::bind(sig, args, static_cast<size_t>(nargs), kwnames, bound)) return nullptr;
        fs::UploadFileRequest first;
        ByteData data;
        if (!arg(bound[0], "path", first.path) || !byte_data(bound[1], data) ||
            !arg(bound[2], "content_type", first.content_type) ||
            !arg(bound[3], "content_sha256", first.content_sha256) ||
            !arg(bound[4], "if_content_sha256", first.if_content_sha256) ||
            !arg(bound[5], "if_not_exists", first.if_not_exists) || !arg(bound[6], "if_etag", first.if_etag)) {
            return nullptr;
        }
        fsc::FilesServiceConnectClient copy = native(self);
        return call(
            [&]() -> asio::awaitable<fsc::ClientResult<fs::UploadFileResponse>> {
                auto head = fsc::encode_request(first);
                if (!head) {
                    return [](fsc::rpc::RpcError e) -> asio::awaitable<fsc::ClientResult<fs::UploadFileResponse>> {
                        co_return common::Err{fsc::error::Error(std::move(e))};
                    }(std::move(head).error());
                }
                std::vector<fsc::rpc::Payload> messages;
                messages.emplace_back(std::move(*head));
                messages.push_back(fsc::upload_data_message(data.view));
                return copy.upload_file(std::move(messages));
            },
            wrap_reply<fs::UploadFileResponse>);
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

#define FS_METHOD(name, sig) \
    PyMethodDef { #name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&name)), METH_FASTCALL | METH_KEYWORDS, sig }

PyMethodDef methods[] = {
    FS_METHOD(upload_file,
              "upload_file($self, path, data, content_type=None, content_sha256=None, if_content_sha256=None, "
              "if_not_exists=False, if_etag=None)\n--\n\n"),
    FS_METHOD(download_file, "download_file($self, path, offset=None, length=None)\n--\n\n"),
    FS_METHOD(delete_file, "delete_file($self, path)\n--\n\n"),
    FS_METHOD(get_file_metadata, "get_file_metadata($self, path)\n--\n\n"),
    FS_METHOD(create_directory, "create_directory($self, path)\n--\n\n"),
    FS_METHOD(delete_directory, "delete_directory($self, path)\n--\n\n"),
    FS_METHOD(list_directory_contents, "list_directory_contents($self, path, max_results=None, page_token=None)\n--\n\n"),
    FS_METHOD(list_directory_stream,
              "list_directory_stream($self, path, recursive=False, start_after=None, max_results=None)\n--\n\n"),
    FS_METHOD(get_directory_metadata, "get_directory_metadata($self, path)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// `FileServiceClient(base_url, token=None)`: the URL parsed (WHATWG), its
// path given a trailing "/", turned into the request URI; the transport is
// built only then. Nothing is sent.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        static const char* const names[] = {"base_url", "token"};
        static common::py::Signature sig{"FileServiceClient.__new__", names, 2, 1, nullptr, true};
        PyObject* bound[2];
        if (!common::py::bind(sig, args, kwargs, bound)) return nullptr;
        std::string base_url;
        if (!arg(bound[0], "base_url", base_url)) return nullptr;
        std::optional<std::string> token;
        if (!arg(bound[1], "token", token)) return nullptr;
        auto url = common::url::Url::parse(base_url);
        if (!url) return error::exception_class.raise(common::url::error_text(url.error()));
        std::string path = url->path();
        if (path.empty() || path.back() != '/') url->set_path(path + "/");
        auto base = fsc::uri::from_url(*url);
        if (!base) return error::exception_class.raise(fsc::uri::error_text(base.error()));
        dezudad_http::CloudClient cloud = token ? dezudad_http::CloudClient::new_with_token(std::move(*token))
                                                : dezudad_http::CloudClient::new_unauthenticated();
        auto* native = new fsc::FilesServiceConnectClient(std::move(cloud), std::move(*base));
        PyObject* obj = type->tp_alloc(type, 0);
        if (obj == nullptr) {
            delete native;
            return nullptr;
        }
        reinterpret_cast<ClientObject*>(obj)->client = native;
        return obj;
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

void client_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<ClientObject*>(self)->client;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* make_type() {
    static PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>("FileServiceClient(base_url, token=None)\n--\n\n")},
        {0, nullptr},
    };
    static PyType_Spec spec{"builtins.FileServiceClient", static_cast<int>(sizeof(ClientObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return PyType_FromSpec(&spec);
}

}  // namespace

bool register_class(PyObject* module) {
    PyObject* type = type_slot.get(make_type);
    return type != nullptr && common::py::add(module, "FileServiceClient", type);
}

}  // namespace file_service_client_py::client
