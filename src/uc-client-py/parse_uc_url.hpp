// The module function "parse_uc_url".
#pragma once

#include <Python.h>

namespace uc_client_py {

// Adds "parse_uc_url" to the module. False with a Python error set.
bool register_parse_uc_url(PyObject* module);

}  // namespace uc_client_py
