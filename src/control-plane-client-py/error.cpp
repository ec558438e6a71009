#include "control-plane-client-py/error.hpp"

#include <string>

#include "common/py/exception.hpp"

namespace dezudad_control_plane_client_py::error {
namespace {

common::py::ExceptionClass exception_class("control_plane_client.ControlPlaneError",
                                           "A control-plane client request failed.");

}  // namespace

PyObject* control_plane_error() { return exception_class.get(); }

PyObject* raise(std::string_view message) { return exception_class.raise(message); }

PyObject* raise(const dezudad_control_plane_client::error::Error& e) { return raise(e.to_string()); }

}  // namespace dezudad_control_plane_client_py::error
