// One table-driven argument binder for every callable of the binding layer:
// constructors (tuple and dict, or vectorcall) and METH_FASTCALL|METH_KEYWORDS
// methods. It only binds: conversion of the bound values is the caller's.
#pragma once

#include <Python.h>

namespace common::py {

struct Signature {
    // The callable as binding errors name it, e.g. "Table.__new__".
    const char* callable;
    // Parameter names in order; every parameter is positional-or-keyword.
    const char* const* names;
    Py_ssize_t count;
    // The first `required` parameters must be given.
    Py_ssize_t required = 0;
    // Interned names, made on first use (with the interpreter lock held).
    mutable PyObject** keys = nullptr;
    // The file service's wording of two binding errors: "missing 1 required
    // positional argument: 'a'" (two names joined by " and ", more by ", "
    // with ", and " before the last), and "takes 1 positional arguments"
    // (always plural) when no parameter has a default.
    bool positional_wording = false;
};

// Binds a vectorcall (positional array, `nargsf`, tuple of keyword names) to
// `out[0..count)`: a borrowed reference per given parameter, nullptr for one
// not given. Returns false with the binding layer's TypeError set.
bool bind(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
          PyObject** out);

// The same for a call given as a tuple and an optional dict (tp_new).
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace common::py
