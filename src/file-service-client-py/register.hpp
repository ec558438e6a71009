// Registration of the file-service family into the `_client` module.
#pragma once

#include <Python.h>

namespace file_service_client_py {

// Adds the family's exceptions, classes and functions to the module, in the
// family's fixed order, stopping at the first failure. Returns false with
// that failure set as the current Python error.
bool register_module(PyObject* module);

}  // namespace file_service_client_py
