// The family's exception "FileServiceError" and the raising of its errors.
#pragma once

#include <Python.h>

#include <string_view>

#include "file-service-client/rpc_error.hpp"

namespace file_service_client_py::error {

// The exception class (borrowed), made on first need; nullptr with an error.
PyObject* exception_type();

// Raise "FileServiceError" with `message`. Always returns nullptr.
PyObject* raise(std::string_view message);
// A failed call: "Files service request failed: " and the error's text.
PyObject* raise_client(const dezudad_file_service_client::error::Error& e);

}  // namespace file_service_client_py::error
