/*
 * Fills one module object with the exceptions, then the model and client classes, then
 * parse_uc_url, stopping at the first step that fails.
 */
#include "uc-client-py/register.hpp"

#include "common/py/module.hpp"
#include "common/py/registry.hpp"
#include "uc-client-py/classes.hpp"
#include "uc-client-py/client.hpp"
#include "uc-client-py/error.hpp"
#include "uc-client-py/parse_uc_url.hpp"

namespace uc_client_py {

// Finished steps are not undone, so false can leave the module partly filled.
bool register_module(PyObject* module) {
    if (!error::register_exceptions(module)) return false;
    if (!common::py::add_classes(module, classes::classes)) return false;
    if (!client::register_classes(module)) return false;
    return register_parse_uc_url(module);
}

}  // namespace uc_client_py
