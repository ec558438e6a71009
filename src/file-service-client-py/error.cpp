#include "file-service-client-py/error.hpp"

#include "common/py/exception.hpp"
#include "common/py/module.hpp"

#include <string>

namespace file_service_client_py::error {

namespace {
common::py::ExceptionClass exception_class("file_service_client.FileServiceError",
                                           "A Files service client request failed.");
}

PyObject* exception_type() { return exception_class.get(); }

PyObject* raise(std::string_view message) { return exception_class.raise(message); }

PyObject* raise_client(const dezudad_file_service_client::error::Error& e) {
    try {
        return raise("Files service request failed: " + e.to_string());
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

}  // namespace file_service_client_py::error
