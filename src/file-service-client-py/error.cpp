/*
 * Defines the exception class and raises client errors through it, returning nullptr so that a
 * method can return the call directly.
 */
#include "file-service-client-py/error.hpp"

#include "common/py/module.hpp"

#include <string>

namespace file_service_client_py::error {

common::py::ExceptionClass exception_class("file_service_client.FileServiceError",
                                           "A Files service client request failed.");

PyObject* raise(const dezudad_file_service_client::error::Error& e) {
    try {
        return exception_class.raise("Files service request failed: " + e.to_string());
    } catch (...) {
        // Building the text can throw, and no C++ exception may cross into the interpreter.
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

}  // namespace file_service_client_py::error
