// The catalog family's exception classes.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <variant>

#include "uc-client/error.hpp"
#include "uc-proto/error.hpp"

namespace uc_client_py::error {

enum class ExceptionKind {
    UnityCatalog,
    Generic,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    Unauthenticated,
    InvalidParameter,
    RequestLimit,
    InternalServer,
    ServiceUnavailable,
};

// The class object of one exception kind, made once per process on first
// need. Returns a borrowed reference, or nullptr with a Python error set.
PyObject* exception_type(ExceptionKind kind);

// Sets an exception of the given kind with `message` as its only argument.
void raise(ExceptionKind kind, const char* message);

// Adds the ten exception classes to the module, base class first.
bool register_exceptions(PyObject* module);

// A ready Python exception, held until it is raised (type, value, traceback;
// owned references).
class PythonException {
public:
    // Takes the current Python error (the indicator is cleared).
    static PythonException fetch();
    PythonException(PythonException&& o) noexcept
        : type_(std::exchange(o.type_, nullptr)),
          value_(std::exchange(o.value_, nullptr)),
          traceback_(std::exchange(o.traceback_, nullptr)) {}
    PythonException(const PythonException&) = delete;
    PythonException& operator=(const PythonException&) = delete;
    PythonException& operator=(PythonException&&) = delete;
    // Drops the references; needs the interpreter lock, like every holder.
    ~PythonException();
    // Sets it as the current Python error, handing the references over.
    void restore();

private:
    PythonException() = default;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// The binding's error value: what a failed catalog call, reference parse or
// client construction carries to the point where it becomes a Python
// exception. Only `into_py_err` looks inside.
class PyUnityCatalogError {
public:
    struct Proto { uc_proto::error::Error error; };
    struct Client { uc_client::error::Error error; };
    struct Python { PythonException exception; };
    struct Url { std::string message; };  // the URL parser's error text
    using Value = std::variant<Proto, Client, Python, Url>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
    PyUnityCatalogError(V v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant

    Value& value() { return value_; }

private:
    Value value_;
};

// Raises the Python exception that the error value stands for, consuming it:
//   Client holding an API error: its class by error kind, with the API
//     error's display text;
//   Client holding anything else, and Proto: GenericError with the display
//     text, a blank line, "Debug source:" and the pretty debug form;
//   Python: that exception unchanged; Url: ValueError with the parser's text.
// Returns nullptr so that callers can `return into_py_err(...)`.
PyObject* into_py_err(PyUnityCatalogError err);

// The class of each kind of decoded API error.
ExceptionKind exception_kind(uc_client::error::UcApiError::Kind kind);

// "<display>\n\nDebug source:\n<pretty debug form>" of an error value.
std::string diagnostic_message(const uc_client::error::Error& e);
std::string diagnostic_message(const uc_proto::error::Error& e);

}  // namespace uc_client_py::error
