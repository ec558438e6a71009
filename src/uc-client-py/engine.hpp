// The one engine behind every I/O method of the catalog's Python client
// classes ("UnityCatalogClient" and the per-resource clients). The generator
// (codegen/emit_py_client.py) describes each method as a constant `Method`:
// its parameters and the request field each one fills, the request fields
// the resource client fills from its name, and the operation's function that
// turns a filled request into its builder. `call` does the rest:
//
//   1. binds the arguments (common::py::bind),
//   2. makes an empty request and converts each given argument into its
//      field, in signature order, with the model classes' conversions
//      (a TypeError becomes "argument '<name>': ..."); None leaves an optional
//      parameter's field unset,
//   3. fills the fields that come from the resource client's names,
//   4. calls the operation's function (engine_send.hpp: builder, runtime,
//      blocking section, result or mapped exception).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/model/table.hpp"
#include "common/py/args.hpp"
#include "common/url/url.hpp"
#include "http/cloud_client.hpp"
#include "uc-client/pipeline.hpp"

namespace uc_client_py::engine {

// How a client object's names become the request fields a method fills from
// them (`Method::bound`).
enum class Shape : std::uint8_t {
    Root,    // "UnityCatalogClient": no names
    One,     // one name; every bound field gets it
    Two,     // catalog and schema: one bound field gets "c.s", two get c and s
    Three,   // catalog, schema, name: one bound field gets "c.s.n", else the parts
    Policy,  // "<securable type>/<securable full name>/<policy name>"
};

// What a client object holds: the base URL and transport client of its
// per-service client, and its names. Never changed after it is made.
struct Handle {
    uc_client::detail::ServiceClientBase service;
    Shape shape;
    std::string names[3];
};

struct ClientObject {
    PyObject_HEAD
    Handle handle;
};

inline Handle& handle_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->handle; }

// Makes the operation's builder from the filled request (moved out of
// `request`), runs it and returns the Python result, or nullptr with the
// mapped exception set.
// `service` is shared with the call's builder, not copied.
using RunFn = PyObject* (*)(const uc_client::detail::ServiceClientBase& service, void* request);

struct Method {
    const char* name;
    const char* doc;  // "<name>($self, ...)\n--\n\n"
    common::py::Signature signature;
    const std::uint16_t* fields;  // the request field of each parameter
    const common::model::MessageTable* request;
    const std::uint16_t* bound;   // request fields filled from the names
    std::uint8_t bound_count;
    RunFn run;
};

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
