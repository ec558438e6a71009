// The catalog family's exception classes.
#pragma once

#include <Python.h>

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

}  // namespace uc_client_py::error
