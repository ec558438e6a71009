// A family's exception class: a subclass of Exception made on first use and
// kept for the life of the process, and the raising of it with one text.
#pragma once

#include <Python.h>

#include <string_view>

#include "common/py/once.hpp"

namespace common::py {

class ExceptionClass {
public:
    // `name`: the qualified name ("module.Class"); both texts must outlive
    // the class (string literals).
    ExceptionClass(const char* name, const char* doc) : name_(name), doc_(doc) {}

    // The class (borrowed), or nullptr with a Python error set.
    PyObject* get();
    // Sets the exception with `message` as its one argument (invalid UTF-8
    // replaced). Always returns nullptr.
    PyObject* raise(std::string_view message);

private:
    const char* name_;
    const char* doc_;
    OnceSlot slot_;
};

}  // namespace common::py
