// The control plane's Python client classes: "ExecutionClient" and the three
// resource clients it hands out ("WorkflowClient", "EnvironmentClient",
// "ContainerImageClient").
#pragma once

#include <Python.h>

namespace common::py {
class FamilyRuntime;
}

namespace dezudad_control_plane_client_py::client {

// The control plane's runtime: built by the first request-sending call,
// never shut down, refused in a forked child; a build failure raises
// RuntimeError with the build error's text.
common::py::FamilyRuntime& family_runtime();

// Adds "ContainerImageClient", "EnvironmentClient", "WorkflowClient" and
// "ExecutionClient", in that order, stopping at the first failure (false,
// the Python error set).
bool register_classes(PyObject* module);

}  // namespace dezudad_control_plane_client_py::client
