#include "uc-client-py/error.hpp"

#include <array>
#include <cstddef>

#include "common/py/module.hpp"

namespace uc_client_py::error {
namespace {

struct ExceptionSpec {
    const char* attribute;
    const char* qualified;
    const char* doc;
};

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

// Filled with the interpreter lock held; making a class does not release
// the lock, so no other thread can observe a half-filled slot.
std::array<PyObject*, kSpecs.size()> slots{};

}  // namespace

PyObject* exception_type(ExceptionKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (slots[i] != nullptr) return slots[i];
    PyObject* base = PyExc_Exception;
    if (kind != ExceptionKind::UnityCatalog) {
        base = exception_type(ExceptionKind::UnityCatalog);
        if (base == nullptr) return nullptr;
    }
    slots[i] = PyErr_NewExceptionWithDoc(kSpecs[i].qualified, kSpecs[i].doc, base, nullptr);
    return slots[i];
}

void raise(ExceptionKind kind, const char* message) {
    PyObject* type = exception_type(kind);
    if (type == nullptr) return;
    PyErr_SetString(type, message);
}

bool register_exceptions(PyObject* module) {
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
        PyObject* type = exception_type(static_cast<ExceptionKind>(i));
        if (type == nullptr) return false;
        if (!common::py::add(module, kSpecs[i].attribute, type)) return false;
    }
    return true;
}

}  // namespace uc_client_py::error
