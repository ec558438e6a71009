// The Python methods of the REST families' client classes: one engine runs
// every I/O method of every family. The generator (codegen/emit_py_client.py)
// describes each method as a constant `Method`, a row: its parameters and
// the request field each one fills, the request fields the client object
// fills from its name, and the operation's row of the operation table
// (operation.hpp). Each class's methods become a `common::py::MethodSet` of
// `entry` / `entry_noargs` functions. `call<P>` does the rest:
//
//   1. binds the arguments and converts each into its request field
//      (common::py::bind_request),
//   2. has the family fill the fields that come from the client object's
//      names (`P::fill_bound`),
//   3. gets the family's runtime and, with the interpreter lock released,
//      runs the row through the family's pipeline (`Pipeline<F>::run`, or for
//      a paged listing `Pipeline<F>::gather_pages`),
//   4. returns the reply's model object, the listing's items as one list,
//      or None, or raises the family's exception.
//
// What is a family's own is its traits P, declared in its binding's
// engine.hpp (the generated tables name it `Traits` in the family's
// py_namespace, codegen/family.py):
//
//   struct P {
//       using Rest = rest::Pipeline<F>;                       // the family's pipeline
//       static common::py::FamilyRuntime& runtime();          // its runtime
//       static const ServiceClientBase& service(PyObject* self);
//       // Fills the method's bound fields from `self`'s names; false with
//       // the Python error set.
//       static bool fill_bound(const Method&, PyObject* self, void* request);
//       static PyObject* raise(typename F::Error&&);         // sets its exception, nullptr
//   };
//
// Light on purpose: the generated method tables include it. The engine's
// body is in py_engine.hpp, which each family's binding instantiates once for
// its traits.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/py/method.hpp"
#include "rest/operation.hpp"

namespace rest::py {

struct Method {
    common::py::MethodParams params;
    const std::uint16_t* bound;  // request fields filled from the client object's names
    std::uint8_t bound_count;
    const OperationDesc* op;
};

// Runs one method for the family of traits P (py_engine.hpp). C++
// exceptions do not leave it.
template <class P>
PyObject* call(const Method& m, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The entry of a method with parameters (METH_FASTCALL | METH_KEYWORDS) ...
template <class P, const Method* M>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call<P>(*M, self, args, static_cast<size_t>(nargs), kwnames);
}

// ... and of one without (METH_NOARGS).
template <class P, const Method* M>
PyObject* entry_noargs(PyObject* self, PyObject*) {
    return call<P>(*M, self, nullptr, 0, nullptr);
}

}  // namespace rest::py
