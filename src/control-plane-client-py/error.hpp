// "ControlPlaneError", the control-plane family's one exception class, and
// the raising of the client's error values.
#pragma once

#include <Python.h>

#include "common/py/exception.hpp"
#include "control-plane-client/error.hpp"

namespace dezudad_control_plane_client_py::error {

// "control_plane_client.ControlPlaneError" (derived from Exception): `get()`
// the class, `raise(text)` it with one text.
extern common::py::ExceptionClass exception_class;

// Sets ControlPlaneError with the client error's display text. Always
// returns nullptr.
PyObject* raise(const dezudad_control_plane_client::error::Error& e);

}  // namespace dezudad_control_plane_client_py::error
