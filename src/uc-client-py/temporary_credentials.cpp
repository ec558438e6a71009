// The four methods of "TemporaryCredentialClient": each checks its operation
// name, then runs one credential flow (uc-client/temporary_credentials.hpp)
// on the catalog runtime with the interpreter lock released for the whole
// flow, lookup and credential request together.
#include "uc-client-py/temporary_credentials.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/model.hpp"
#include "common/py/module.hpp"
#include "common/py/bridge.hpp"
#include "common/py/runtime.hpp"
#include "uc-client-py/engine.hpp"
#include "uc-client-py/handle.hpp"
#include "uc-client-py/error.hpp"
#include "uc-client/temporary_credentials.hpp"

namespace uc_client_py::temporary_credentials {
namespace {

namespace tc = uc_client::temporary_credentials;

// One accepted operation name (compared with the caller's text after its
// ASCII capitals are turned small) and the selector it picks.
struct OperationName {
    // Must be written in small letters, because only the caller's text is lowered before the two
    // are compared.
    std::string_view name;
    // Cast straight to the operation enum of the method that uses the table, so it has to equal
    // that enumerator's value.
    int selector;
};

// "write" is refused by the methods that use this table; the next table takes it as a second
// spelling of selector 1.
constexpr OperationName kReadOrReadWrite[] = {{"read", 0}, {"read_write", 1}};
constexpr OperationName kReadWriteOrWrite[] = {{"read", 0}, {"write", 1}, {"read_write", 1}};
constexpr OperationName kPathOperations[] = {{"read", 0}, {"read_write", 1}, {"create_table", 2}};

// Each refusal text must contain "{}", where check_operation puts the caller's text.
constexpr std::string_view kRefusalReadWrite = "Invalid operation: {}. Must be 'read' or 'read_write'";
constexpr std::string_view kRefusalPath = "Invalid operation: {}. Must be 'read', 'read_write', or 'create_table'";

// The selector of `operation`, or nothing with GenericError raised; the
// refusal quotes the text as the caller wrote it.
template <std::size_t N>
std::optional<int> check_operation(const std::string& operation, const OperationName (&accepted)[N],
                                   std::string_view refusal) {
    // Works on a copy, because the refusal below needs the original. Only A to Z change, whatever
    // the locale: "Read_Write" becomes "read_write" and picks selector 1.
    std::string lowered = operation;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const OperationName& a : accepted) {
        if (lowered == a.name) return a.selector;
    }
    std::string text(refusal);
    // For "Drop" this gives "Invalid operation: Drop. Must be 'read' or 'read_write'". A refusal
    // text without "{}" would make find return npos and replace throw std::out_of_range, which
    // `entry` turns into a Python exception.
    text.replace(text.find("{}"), 2, operation);
    error::into_py_err(error::PyUnityCatalogError::Proto{uc_proto::error::Error::invalid_argument(std::move(text))});
    return std::nullopt;
}

// False means a Python error is set, so callers return nullptr at once. The argument's name is
// added after from_py has failed, since it amends the error raised there.
bool take_text(PyObject* obj, const char* name, std::string& out) {
    if (common::py::from_py(obj, out)) return true;
    common::py::name_argument_error(name);
    return false;
}

// Builds a new native client for each call from the service state held in the Python object, so
// the methods here keep nothing between calls. `self` must really be a ClientObject, as handle_of
// casts without checking.
tc::TemporaryCredentialClient native_client(PyObject* self) {
    return tc::TemporaryCredentialClient(engine::handle_of(self).service.state());
}

// Uses up the error. Callers return the result straight to the interpreter as their failure value.
PyObject* raise_client_error(uc_client::error::Error e) {
    return error::into_py_err(error::PyUnityCatalogError::Client{std::move(e)});
}

// (TemporaryCredential, text): a new 2-tuple; the credential object first.
PyObject* pair(tc::TemporaryCredential&& credential, std::string_view text) {
    // From here on `first` is an owned reference that each failure path below has to release.
    PyObject* first = common::py::wrap(std::move(credential));
    if (first == nullptr) return nullptr;
    PyObject* second = common::py::to_py(text);
    if (second == nullptr) {
        Py_DECREF(first);
        return nullptr;
    }
    PyObject* out = PyTuple_New(2);
    if (out == nullptr) {
        Py_DECREF(first);
        Py_DECREF(second);
        return nullptr;
    }
    // PyTuple_SET_ITEM takes over the references, so `first` and `second` must not be released
    // after this.
    PyTuple_SET_ITEM(out, 0, first);
    PyTuple_SET_ITEM(out, 1, second);
    return out;
}

// An entry's position in these tables is its index in `bound`, so "dry_run" arrives as bound[2].
// The entries are also the keyword names Python callers use, and the signatures in the doc strings
// repeat them.
const char* const kTableNames[] = {"table", "operation"};
const char* const kVolumeNames[] = {"volume", "operation"};
const char* const kPathNames[] = {"path", "operation", "dry_run"};
const char* const kModelVersionNames[] = {"full_name", "version", "operation"};

// The steps go from cheap to costly: bind the arguments, convert them, check the operation, get
// the runtime, run the flow. A misspelt operation is thus refused before a runtime is built or a
// request is sent.
PyObject* table_credential(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static common::py::Signature sig{"temporary_table_credential", kTableNames, 2, 2};
    PyObject* bound[2];
    if (!common::py::bind(sig, args, nargsf, kwnames, bound)) return nullptr;
    std::string table;
    std::string operation;
    // Converted from left to right, so when both arguments have a wrong type the error names
    // "table".
    if (!take_text(bound[0], "table", table) || !take_text(bound[1], "operation", operation)) return nullptr;
    auto selector = check_operation(operation, kReadOrReadWrite, kRefusalReadWrite);
    if (!selector) return nullptr;
    // Fetched while this thread still holds the interpreter lock, which get_runtime asks for;
    // run_blocking below lets go of it.
    common::runtime::Runtime* rt = engine::family_runtime().get();
    if (rt == nullptr) return nullptr;
    const tc::TemporaryCredentialClient client = native_client(self);
    const auto op = static_cast<tc::TableOperation>(*selector);
    // The lambda must not touch Python objects, because the lock is not held while the flow runs.
    // It works on C++ copies instead. Capturing by reference is fine since this frame waits until
    // the flow is done.
    auto result = common::py::run_blocking(*rt, [&] { return client.temporary_table_credential(std::move(table), op); });
    if (!result) return raise_client_error(std::move(result).error());
    // Binds into `result` without copying, so `result` has to live until `pair` has taken the
    // credential. The second tuple element is the identifier that came back with the credential,
    // as hyphenated text, not the name the caller passed.
    auto& [credential, id] = result.value();
    return pair(std::move(credential), id.hyphenated());
}

PyObject* volume_credential(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static common::py::Signature sig{"temporary_volume_credential", kVolumeNames, 2, 2};
    PyObject* bound[2];
    if (!common::py::bind(sig, args, nargsf, kwnames, bound)) return nullptr;
    std::string volume;
    std::string operation;
    if (!take_text(bound[0], "volume", volume) || !take_text(bound[1], "operation", operation)) return nullptr;
    // "write" is accepted too, though the refusal names only two.
    auto selector = check_operation(operation, kReadWriteOrWrite, kRefusalReadWrite);
    if (!selector) return nullptr;
    common::runtime::Runtime* rt = engine::family_runtime().get();
    if (rt == nullptr) return nullptr;
    const tc::TemporaryCredentialClient client = native_client(self);
    // "write" and "read_write" both arrive here as 1 and so request the same operation.
    const auto op = static_cast<tc::VolumeOperation>(*selector);
    auto result = common::py::run_blocking(*rt, [&] { return client.temporary_volume_credential(std::move(volume), op); });
    if (!result) return raise_client_error(std::move(result).error());
    auto& [credential, id] = result.value();
    return pair(std::move(credential), id.hyphenated());
}

PyObject* path_credential(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Three names, of which the first two are required; an omitted `dry_run` leaves bound[2] as
    // nullptr.
    static common::py::Signature sig{"temporary_path_credential", kPathNames, 3, 2};
    PyObject* bound[3];
    if (!common::py::bind(sig, args, nargsf, kwnames, bound)) return nullptr;
    std::string path;
    std::string operation;
    if (!take_text(bound[0], "path", path) || !take_text(bound[1], "operation", operation)) return nullptr;
    std::optional<bool> dry_run;
    // An omitted argument and an explicit None both leave `dry_run` empty. That is not the same as
    // False, which is passed on as a set value.
    if (bound[2] != nullptr && bound[2] != Py_None) {
        bool value = false;
        if (!common::py::from_py(bound[2], value)) {
            common::py::name_argument_error("dry_run");
            return nullptr;
        }
        dry_run = value;
    }
    // This method obtains the runtime before it checks the operation.
    common::runtime::Runtime* rt = engine::family_runtime().get();
    if (rt == nullptr) return nullptr;
    // With a bad operation and a runtime that cannot be built, the caller sees the runtime's error
    // here, whereas the other three methods report the operation first. "create_table" picks 2,
    // and "write" is refused.
    auto selector = check_operation(operation, kPathOperations, kRefusalPath);
    if (!selector) return nullptr;
    const tc::TemporaryCredentialClient client = native_client(self);
    const auto op = static_cast<tc::PathOperation>(*selector);
    auto result = common::py::run_blocking(*rt, [&] { return client.temporary_path_credential(std::move(path), op, dry_run); });
    if (!result) return raise_client_error(std::move(result).error());
    auto& [credential, url] = result.value();
    // The text is the URL returned by the flow, which need not be spelled like the caller's
    // `path`.
    return pair(std::move(credential), url.href());
}

PyObject* model_version_credential(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static common::py::Signature sig{"temporary_model_version_credential", kModelVersionNames, 3, 3};
    PyObject* bound[3];
    if (!common::py::bind(sig, args, nargsf, kwnames, bound)) return nullptr;
    std::string full_name;
    std::int64_t version = 0;
    std::string operation;
    if (!take_text(bound[0], "full_name", full_name)) return nullptr;
    // Converted between the two texts to keep errors in argument order: a bad version is reported
    // before a bad operation. The value has to fit a signed 64-bit integer.
    if (!common::py::from_py(bound[1], version)) {
        common::py::name_argument_error("version");
        return nullptr;
    }
    if (!take_text(bound[2], "operation", operation)) return nullptr;
    auto selector = check_operation(operation, kReadWriteOrWrite, kRefusalReadWrite);
    if (!selector) return nullptr;
    common::runtime::Runtime* rt = engine::family_runtime().get();
    if (rt == nullptr) return nullptr;
    const tc::TemporaryCredentialClient client = native_client(self);
    const auto op = static_cast<tc::ModelVersionOperation>(*selector);
    auto result = common::py::run_blocking(
        *rt, [&] { return client.temporary_model_version_credential(std::move(full_name), version, op); });
    if (!result) return raise_client_error(std::move(result).error());
    // Returns the bare credential object rather than a tuple, because this flow yields no
    // identifier or URL beside it.
    return common::py::wrap(std::move(result).value());
}

using Body = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// The function Python really calls for each method. C++ exceptions must not unwind through the
// interpreter's C frames, so whatever `B` throws, including the forked-process abort from the
// runtime, is turned into a Python exception here. `B` is a template argument, which gives each
// method its own plain function pointer.
template <Body B>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return B(self, args, static_cast<size_t>(nargs), kwnames);
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

template <Body B>
PyMethodDef def(const char* name, const char* doc) {
    // PyMethodDef stores one generic function type, and going through `void (*)()` makes the cast
    // explicit without a mismatched-signature warning. The interpreter picks the real signature
    // from the flags, so METH_FASTCALL | METH_KEYWORDS must stay in step with the parameters of
    // `entry`.
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<B>)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

// The entries point to string literals and functions, so they stay valid when the vector is copied
// or destroyed. The list has no closing null entry, which CPython expects at the end of a type's
// method table.
std::vector<PyMethodDef> methods() {
    return {
        def<&table_credential>("temporary_table_credential",
                               "temporary_table_credential($self, table, operation)\n--\n\n"
                               "Vend a temporary credential for a Unity Catalog table."),
        def<&volume_credential>("temporary_volume_credential",
                                "temporary_volume_credential($self, volume, operation)\n--\n\n"
                                "Vend a temporary credential for a Unity Catalog volume.\n\n"
                                "`volume` is the three-level `catalog.schema.volume` name. Server\n"
                                "support requires the metastore's `external_access_enabled` flag and\n"
                                "the caller's `EXTERNAL_USE_SCHEMA` privilege."),
        def<&path_credential>("temporary_path_credential",
                              "temporary_path_credential($self, path, operation, dry_run=None)\n--\n\n"),
        def<&model_version_credential>(
            "temporary_model_version_credential",
            "temporary_model_version_credential($self, full_name, version, operation)\n--\n\n"
            "Vend a temporary credential for a Unity Catalog model version.\n\n"
            "`full_name` is the three-level `catalog.schema.model` name of the parent\n"
            "registered model; `version` is its integer version number. Server support\n"
            "requires the metastore's `external_access_enabled` flag and the caller's\n"
            "`EXTERNAL_USE_SCHEMA` privilege."),
    };
}

}  // namespace uc_client_py::temporary_credentials
