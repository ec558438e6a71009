// The catalog family's side of the REST families' one Python method engine
// (rest/py_method.hpp, py_engine.hpp): its traits, which give the engine the
// catalog's runtime (shared with the credential flows), its pipeline, its
// exception mapping and how a client object's names fill the request fields
// a method takes from them (`Shape`, handle.hpp); and the generated methods
// of every class. Every I/O method of "UnityCatalogClient" and the
// per-resource clients is a generated row (build/gen/uc-py/client.gen.cpp)
// run by that engine.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/py/method.hpp"
#include "rest/py_method.hpp"

namespace common::py {
class FamilyRuntime;
}

// Light on purpose: the generated method tables include it. The client
// objects' shape is in handle.hpp.
namespace uc_client_py::engine {

// The engine's traits for the catalog (engine.cpp).
struct Traits;

// The catalog family's runtime (shared with the credential flows).
common::py::FamilyRuntime& family_runtime();

// Every class's generated methods (client.gen.cpp).
extern const common::py::MethodSet method_sets[];
extern const std::size_t method_set_count;

inline const common::py::MethodSet* methods_of(const char* cls) {
    return common::py::methods_of(method_sets, method_set_count, cls);
}

}  // namespace uc_client_py::engine
