#include "file-service-client-py/error.hpp"

#include "common/py/module.hpp"
#include "common/py/once.hpp"

#include <string>

namespace file_service_client_py::error {

namespace {
common::py::OnceSlot slot;
}

PyObject* exception_type() {
    return slot.get([] {
        return PyErr_NewExceptionWithDoc("file_service_client.FileServiceError",
                                         "A Files service client request failed.", PyExc_Exception, nullptr);
    });
}

PyObject* raise(std::string_view message) {
    PyObject* type = exception_type();
    if (type == nullptr) return nullptr;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise_client(const dezudad_file_service_client::error::Error& e) {
    try {
        return raise("Files service request failed: " + e.to_string());
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

}  // namespace file_service_client_py::error
