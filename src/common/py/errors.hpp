// The binding layer's own error texts, shared by every family.
#pragma once

#include <Python.h>

namespace common::py {

// Sets TypeError "'<type>' object is not an instance of '<expected>'", or
// "'None' is not an instance of '<expected>'" when `obj` is None. The type is
// named by its qualified name. Always returns false.
bool set_not_instance(PyObject* obj, const char* expected);

// When the current error is a TypeError, replaces it by a new TypeError
// "argument '<name>': <message>" whose cause is the first error. Any other
// error (OverflowError, UnicodeEncodeError, RuntimeError...) stays as it is.
// Always returns false.
bool name_argument_error(const char* name);

// Sets AttributeError for deleting an attribute that has no deleter.
int refuse_delete(const char* attribute);

// The two access errors of an object that owns a native value: a read while
// a write holds it, and a write while anything holds it.
void set_busy_for_read();
void set_busy_for_write();

}  // namespace common::py
