// The one shape of the catalog's client objects: the per-service client
// they share (base URL and transport client) and their names.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "rest/pipeline.hpp"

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
    rest::ServiceClientBase service;
    Shape shape;
    std::string names[3];
};

struct ClientObject {
    PyObject_HEAD
    Handle handle;
};

inline Handle& handle_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->handle; }

}  // namespace uc_client_py::engine
