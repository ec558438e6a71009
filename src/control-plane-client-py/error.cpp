#include "control-plane-client-py/error.hpp"

#include <string>

#include "common/py/once.hpp"

namespace dezudad_control_plane_client_py::error {
namespace {

common::py::OnceSlot slot;

}  // namespace

PyObject* control_plane_error() {
    if (PyObject* cls = slot.peek()) return cls;
    return slot.get([] {
        return PyErr_NewExceptionWithDoc("control_plane_client.ControlPlaneError",
                                         "A control-plane client request failed.", PyExc_Exception, nullptr);
    });
}

PyObject* raise(std::string_view message) {
    PyObject* cls = control_plane_error();
    if (cls == nullptr) return nullptr;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return nullptr;
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
    return nullptr;
}

PyObject* raise(const dezudad_control_plane_client::error::Error& e) { return raise(e.to_string()); }

}  // namespace dezudad_control_plane_client_py::error
