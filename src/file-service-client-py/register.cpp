/*
 * Fills the Python module with the family's classes in a fixed order, stopping at the first
 * failure.
 */
#include "file-service-client-py/register.hpp"

#include "common/py/module.hpp"
#include "file-service-client-py/client.hpp"
#include "file-service-client-py/error.hpp"
#include "file-service-client-py/results.hpp"

namespace file_service_client_py {

// "FileServiceError", the five result classes, then "FileServiceClient".
bool register_module(PyObject* module) {
    PyObject* exc = error::exception_class.get();
    if (exc == nullptr || !common::py::add(module, "FileServiceError", exc)) return false;
    if (!results::register_classes(module)) return false;
    // The last step's result stands for the whole registration; names added before a failure are
    // not removed here.
    return client::register_class(module);
}

}  // namespace file_service_client_py
