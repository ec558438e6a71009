// The control plane's side of the REST families' one Python method engine
// (rest/py_method.hpp, py_engine.hpp): its traits (client.cpp), which give
// the engine the control plane's runtime, pipeline and exception, and fill a
// resource client's name into the request fields a method takes from it;
// and the generated methods of every class. Every I/O method of
// "ExecutionClient" and the three resource clients is a generated row
// (build/gen/control_plane-py/client.gen.cpp, from the family's
// `py_methods` setting in codegen/family.py) run by that engine.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/py/method.hpp"
#include "rest/py_method.hpp"

// Light on purpose: the generated method tables include it.
namespace control_plane_py::engine {

// The engine's traits for the control plane (client.cpp).
struct Traits;

// Every class's generated methods (client.gen.cpp).
extern const common::py::MethodSet method_sets[];
extern const std::size_t method_set_count;

}  // namespace control_plane_py::engine
