// The one engine behind every I/O method of the catalog's Python client
// classes ("UnityCatalogClient" and the per-resource clients). The generator
// (codegen/emit_py_client.py) describes each method as a constant `Method`:
// its parameters and the request field each one fills, the request fields
// the resource client fills from its name, and the operation's row of the
// operation table. `call` does the rest:
//
//   1. binds the arguments and converts each into its request field
//      (common::py::bind_request),
//   2. fills the fields that come from the resource client's names,
//   3. gets the catalog runtime and, with the interpreter lock released,
//      runs the row through the catalog pipeline (`detail::Rest::run`, or for a
//      paged listing `detail::Rest::gather_pages`),
//   4. returns the reply's model object, the listing's items as one list,
//      or None, or raises the mapped exception.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/py/method.hpp"
#include "rest/operation.hpp"

namespace common::py {
class FamilyRuntime;
}

// Light on purpose: the generated method tables include it. The client
// objects' shape is in handle.hpp.
namespace uc_client_py::engine {

struct Method {
    const char* name;
    const char* doc;  // "<name>($self, ...)\n--\n\n"
    common::py::MethodParams params;
    const std::uint16_t* bound;   // request fields filled from the names
    std::uint8_t bound_count;
    const rest::OperationDesc* op;
};

// The catalog family's runtime (shared with the credential flows).
common::py::FamilyRuntime& family_runtime();

PyObject* call(const Method& m, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

template <const Method* M>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(*M, self, args, static_cast<size_t>(nargs), kwnames);
}

template <const Method* M>
PyObject* entry_noargs(PyObject* self, PyObject*) {
    return call(*M, self, nullptr, 0, nullptr);
}

struct MethodEntry {
    const Method* method;
    PyCFunction function;
    int flags;
};

// The generated methods of one Python class.
struct MethodSet {
    const char* cls;
    const MethodEntry* methods;
    std::size_t count;
};

// Every class's generated methods (client.gen.cpp).
extern const MethodSet method_sets[];
extern const std::size_t method_set_count;

const MethodSet* methods_of(const char* cls);

}  // namespace uc_client_py::engine
