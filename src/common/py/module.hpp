// Module-level pieces of the binding layer: adding names to a module and its
// `__all__`, and the abort exception that internal faults become.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>

namespace common::py {

// An internal fault that unwinds instead of returning an error value. Entry
// points catch it (and any other C++ exception) and raise the abort
// exception instead of letting it cross into the interpreter.
class Abort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The abort exception class: derives from BaseException, not Exception, so
// that ordinary `except Exception` handlers do not swallow internal faults.
// Made once per process; returns a borrowed reference, or nullptr with a
// Python error set.
PyObject* abort_exception_type();

// Sets the abort exception with the given message as the current error.
void raise_abort(const std::string& message);

// Translates the C++ exception in flight into a Python error. Call only from
// inside a catch block, with the interpreter lock held.
void raise_from_current_exception();

// Appends `name` to the module's `__all__` (creating the list when the module
// has none, failing when it is not a list), then sets the attribute. A name
// that `__all__` already holds is not appended again, so running the
// execution step a second time (importlib.reload) leaves no duplicates.
// Returns false with a Python error set. Does not steal `value`.
bool add(PyObject* module, const char* name, PyObject* value);

// Makes a built-in function bound to the module from a static definition and
// adds it under its `__name__`.
bool add_function(PyObject* module, PyMethodDef* def);

}  // namespace common::py
