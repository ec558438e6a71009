// Registration of the control-plane family into the `_client` module.
#pragma once

#include <Python.h>

namespace dezudad_control_plane_client_py {

// Adds the family's exceptions, classes and functions to the module, in the
// family's fixed order, stopping at the first failure. Returns false with
// that failure set as the current Python error.
bool register_module(PyObject* module);

}  // namespace dezudad_control_plane_client_py
