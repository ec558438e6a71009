#include "uc-client-py/register.hpp"

#include "common/py/module.hpp"
#include "common/py/registry.hpp"
#include "uc-client-py/classes.hpp"
#include "uc-client-py/error.hpp"

namespace uc_client_py {

bool register_module(PyObject* module) {
    if (!error::register_exceptions(module)) return false;
    if (!common::py::add_classes(module, classes::classes)) return false;
    // Client classes and parse_uc_url follow here.
    return true;
}

}  // namespace uc_client_py
