// The catalog family's client classes ("UnityCatalogClient", the
// per-resource clients and "TemporaryCredentialClient").
#pragma once

#include <Python.h>

namespace uc_client_py::client {

// Adds the twelve client classes the module carries, in registration order
// (the seven others are made on first use). False with a Python error set.
bool register_classes(PyObject* module);

}  // namespace uc_client_py::client
