#include "control-plane-client-py/register.hpp"

#include "common/py/module.hpp"
#include "control-plane-client-py/classes.hpp"
#include "control-plane-client-py/scheduler.hpp"

namespace dezudad_control_plane_client_py {

// The family's 29 names, in this order: "ControlPlaneError"; the six
// scheduler functions (scheduler.hpp: register_functions); the two enum
// classes, "Timestamp", "JsonValue" and the fourteen message classes
// (classes.hpp: register_classes); the three resource clients and
// "ExecutionClient".
bool register_module(PyObject* module) {
    // "ControlPlaneError" goes here.
    if (!scheduler::register_functions(module)) return false;
    if (!classes::register_classes(module)) return false;
    // The three resource clients and "ExecutionClient" go here.
    return true;
}

}  // namespace dezudad_control_plane_client_py
