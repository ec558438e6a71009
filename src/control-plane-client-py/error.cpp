/*
 * Turns client error values into Python exceptions through one exception object, which the
 * constructor's URL check and module registration also use.
 */
#include "control-plane-client-py/error.hpp"

#include <string>

namespace dezudad_control_plane_client_py::error {

common::py::ExceptionClass exception_class("control_plane_client.ControlPlaneError",
                                           "A control-plane client request failed.");

// Only the to_string() text is handed to Python, not the error value itself.
PyObject* raise(const dezudad_control_plane_client::error::Error& e) { return exception_class.raise(e.to_string()); }

}  // namespace dezudad_control_plane_client_py::error
