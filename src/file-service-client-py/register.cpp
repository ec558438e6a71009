#include "file-service-client-py/register.hpp"

#include "common/py/module.hpp"

namespace file_service_client_py {

bool register_module(PyObject* module) {
    (void)module;
    return true;
}

}  // namespace file_service_client_py
