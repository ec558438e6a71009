/*
 * Turns the catalog's C++ error values into pending Python exceptions and owns the exception
 * classes used for that. `into_py_err` is the central path: it picks a class and a text by the
 * kind of error held, and the raise helpers fetch the class through `exception_type`, which makes
 * it on first need. `register_exceptions` runs through the same slots, so the classes found in the
 * module are the ones raised later. All of it calls the Python API and needs the interpreter lock.
 */
#include "uc-client-py/error.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "common/debug/writer.hpp"
#include "common/py/module.hpp"
#include "common/py/once.hpp"

namespace uc_client_py::error {
namespace {

// `attribute` is the name the class gets in the module, while `qualified` is the dotted form from
// which Python derives the class's `__module__` and `__name__`.
struct ExceptionSpec {
    const char* attribute;
    const char* qualified;
    const char* doc;
};

// The rows must stay in the order of `ExceptionKind`, whose value is used as the index here and in
// `slots`: `NotFound` is 2 and selects the third row. A kind added without a row would index past
// the end of both arrays.
constexpr std::array<ExceptionSpec, 10> kSpecs = {{
    {"UnityCatalogError", "uc_client.UnityCatalogError",
     "The base Python-facing exception from which all other errors subclass."},
    {"GenericError", "uc_client.GenericError",
     "A Python-facing exception wrapping [uc_proto::Error::Generic]."},
    {"NotFoundError", "uc_client.NotFoundError",
     "Raised when a requested resource does not exist (RESOURCE_NOT_FOUND)."},
    {"AlreadyExistsError", "uc_client.AlreadyExistsError",
     "Raised when a resource already exists (RESOURCE_ALREADY_EXISTS)."},
    {"PermissionDeniedError", "uc_client.PermissionDeniedError",
     "Raised when the caller lacks permission (PERMISSION_DENIED)."},
    {"UnauthenticatedError", "uc_client.UnauthenticatedError",
     "Raised when the request is not authenticated (UNAUTHENTICATED)."},
    {"InvalidParameterError", "uc_client.InvalidParameterError",
     "Raised when a request parameter is invalid (INVALID_PARAMETER_VALUE)."},
    {"RequestLimitError", "uc_client.RequestLimitError",
     "Raised when the request rate limit is exceeded (REQUEST_LIMIT_EXCEEDED)."},
    {"InternalServerError", "uc_client.InternalServerError",
     "Raised when the server encounters an internal error (INTERNAL_ERROR)."},
    {"ServiceUnavailableError", "uc_client.ServiceUnavailableError",
     "Raised when the service is temporarily unavailable (TEMPORARILY_UNAVAILABLE)."},
}};

// Process-wide, interpreter-aware slots: each class is made once, with the
// interpreter lock held, also when several threads need it at once.
std::array<common::py::OnceSlot, kSpecs.size()> slots;

}  // namespace

PyObject* exception_type(ExceptionKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (PyObject* made = slots[i].peek()) return made;
    // The base class comes first, from its own slot.
    PyObject* base = PyExc_Exception;
    // The recursion goes one level deep, since the base kind skips this branch and derives from
    // Python's `Exception`.
    if (kind != ExceptionKind::UnityCatalog) {
        base = exception_type(ExceptionKind::UnityCatalog);
        if (base == nullptr) return nullptr;
    }
    return slots[i].get([&] {
        return PyErr_NewExceptionWithDoc(kSpecs[i].qualified, kSpecs[i].doc, base, nullptr);
    });
}

void raise(ExceptionKind kind, const char* message) {
    PyObject* type = exception_type(kind);
    // When the class could not be made, the error from that attempt stays pending in place of this
    // one.
    if (type == nullptr) return;
    PyErr_SetString(type, message);
}

bool register_exceptions(PyObject* module) {
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
        // Index 0 is the base class, so it is added before its subclasses. A failure stops the
        // loop and leaves the classes added so far in the module.
        PyObject* type = exception_type(static_cast<ExceptionKind>(i));
        if (type == nullptr) return false;
        if (!common::py::add(module, kSpecs[i].attribute, type)) return false;
    }
    return true;
}

PythonException PythonException::fetch() {
    PythonException e;
    // With no error pending, all three pointers come back null, and a later `restore` reports that
    // as a `SystemError`.
    PyErr_Fetch(&e.type_, &e.value_, &e.traceback_);
    return e;
}

PythonException::~PythonException() {
    // The pointers may be null after a move or a `restore`, hence the null-tolerant form.
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

void PythonException::restore() {
    // Passing a null type to `PyErr_Restore` would clear the error indicator, and the caller would
    // then return null with no exception set.
    if (type_ == nullptr) {
        PyErr_SetString(PyExc_SystemError, "a held Python exception was empty");
        return;
    }
    // `PyErr_Restore` takes over the three references, so the members are nulled to keep the
    // destructor from releasing them a second time.
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
}

ExceptionKind exception_kind(uc_client::error::UcApiError::Kind kind) {
    using K = uc_client::error::UcApiError::Kind;
    switch (kind) {
        case K::InvalidParameter: return ExceptionKind::InvalidParameter;
        case K::Unauthenticated: return ExceptionKind::Unauthenticated;
        case K::PermissionDenied: return ExceptionKind::PermissionDenied;
        case K::NotFound: return ExceptionKind::NotFound;
        case K::AlreadyExists: return ExceptionKind::AlreadyExists;
        case K::RequestLimitExceeded: return ExceptionKind::RequestLimit;
        case K::InternalError: return ExceptionKind::InternalServer;
        case K::TemporarilyUnavailable: return ExceptionKind::ServiceUnavailable;
        case K::Other: return ExceptionKind::Generic;
    }
    // Reached only by a value outside the enumerators; without a `default` label the compiler can
    // warn when a new kind is not handled.
    return ExceptionKind::Generic;
}

namespace {

constexpr std::string_view kDebugSource = "\n\nDebug source:\n";

}  // namespace

std::string diagnostic_message(const uc_client::error::Error& e) {
    std::string out = e.to_string();
    out += kDebugSource;
    out += e.debug_string(true);
    return out;
}

std::string diagnostic_message(const uc_proto::error::Error& e) {
    std::string out = e.display();
    out += kDebugSource;
    // The writer is given the same string, so the debug form must be written after the display
    // text and the heading are in place.
    common::debug::Writer w(out, true);
    uc_client::error::debug_model_error(w, e);
    return out;
}

namespace {

void raise_text(PyObject* type, const std::string& text) {
    PyObject* message =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    // `PyErr_SetObject` takes its own reference to the message, so the one made here is released.
    Py_DECREF(message);
}

void raise_kind(ExceptionKind kind, const std::string& text) {
    PyObject* type = exception_type(kind);
    if (type == nullptr) return;
    raise_text(type, text);
}

}  // namespace

PyObject* into_py_err(PyUnityCatalogError err) {
    using E = PyUnityCatalogError;
    // No C++ exception may escape into the interpreter's C code, so a throw while a text is built
    // also ends as a Python error.
    try {
        auto& v = err.value();
        if (auto* c = std::get_if<E::Client>(&v)) {
            // An API error shows its own text without the debug section, even when its kind is
            // `Other` and it is raised as `GenericError`.
            if (const auto* api = c->error.api_error()) {
                raise_kind(exception_kind(api->kind()), api->to_string());
            } else {
                raise_kind(ExceptionKind::Generic, diagnostic_message(c->error));
            }
        } else if (auto* p = std::get_if<E::Proto>(&v)) {
            raise_kind(ExceptionKind::Generic, diagnostic_message(p->error));
        } else if (auto* py = std::get_if<E::Python>(&v)) {
            py->exception.restore();
        } else if (auto* u = std::get_if<E::Url>(&v)) {
            // `ValueError` does not derive from the catalog's base class, so Python code catching
            // `UnityCatalogError` will not catch a bad URL.
            raise_text(PyExc_ValueError, u->message);
        }
    } catch (...) {
        // Building a text can only run out of memory.
        common::py::raise_from_current_exception();
    }
    return nullptr;
}

}  // namespace uc_client_py::error
