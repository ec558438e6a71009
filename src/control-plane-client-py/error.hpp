// "ControlPlaneError", the control-plane family's one exception class, and
// the conversion of the binding's error values into the exception raised.
#pragma once

#include <Python.h>

#include <string_view>

#include "control-plane-client/error.hpp"

namespace dezudad_control_plane_client_py::error {

// The exception class ("control_plane_client.ControlPlaneError", derived from
// Exception), made on first use and kept for the life of the process.
// Borrowed reference, or nullptr with a Python error set.
PyObject* control_plane_error();

// Sets ControlPlaneError with `message` as its one argument (invalid UTF-8
// replaced). Always returns nullptr.
PyObject* raise(std::string_view message);

// Sets ControlPlaneError with the client error's display text. Always
// returns nullptr.
PyObject* raise(const dezudad_control_plane_client::error::Error& e);

}  // namespace dezudad_control_plane_client_py::error
