#include "control-plane-client-py/register.hpp"

#include "common/py/module.hpp"
#include "control-plane-client-py/classes.hpp"
#include "control-plane-client-py/client.hpp"
#include "control-plane-client-py/error.hpp"
#include "control-plane-client-py/scheduler.hpp"

namespace dezudad_control_plane_client_py {

// The family's 29 names, in this order: "ControlPlaneError"; the six
// scheduler functions (scheduler.hpp: register_functions); the two enum
// classes, "Timestamp", "JsonValue" and the fourteen message classes
// (classes.hpp: register_classes); the three resource clients and
// "ExecutionClient" (client.hpp).
bool register_module(PyObject* module) {
    PyObject* error_class = error::exception_class.get();
    if (error_class == nullptr || !common::py::add(module, "ControlPlaneError", error_class)) return false;
    if (!scheduler::register_functions(module)) return false;
    if (!classes::register_classes(module)) return false;
    return client::register_classes(module);
}

}  // namespace dezudad_control_plane_client_py
