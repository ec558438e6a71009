#include "control-plane-client-py/register.hpp"

#include "common/py/module.hpp"

namespace dezudad_control_plane_client_py {

bool register_module(PyObject* module) {
    (void)module;
    return true;
}

}  // namespace dezudad_control_plane_client_py
