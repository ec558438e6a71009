// "FileServiceError", the family's one exception class, and the raising of
// the client's errors.
#pragma once

#include <Python.h>

#include "common/py/exception.hpp"
#include "file-service-client/rpc_error.hpp"

namespace file_service_client_py::error {

// "file_service_client.FileServiceError" (derived from Exception): `get()`
// the class, `raise(text)` it with one text.
extern common::py::ExceptionClass exception_class;

// A failed call: "Files service request failed: " and the error's text.
// Always returns nullptr.
PyObject* raise(const dezudad_file_service_client::error::Error& e);

}  // namespace file_service_client_py::error
