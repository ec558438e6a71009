// A family's Python classes as the generator lists them: every model and enum
// class (so the engines find the class of a nested message or enum), and the
// ones the module carries, in registration order.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/py/enum_class.hpp"
#include "common/py/model.hpp"

namespace common::py {

struct RegisteredClass {
    const char* name;
    ModelClass* model;  // one of the two is set
    EnumClass* enumeration;
};

struct ClassSet {
    ModelClass* const* models;
    std::size_t model_count;
    const EnumBinding* enums;
    std::size_t enum_count;
    const RegisteredClass* registered;
    std::size_t registered_count;
};

// Makes the set's classes known to the engines (idempotent).
void bind_class_set(const ClassSet& set);

// Binds the set, then makes each registered class (creating a class fills
// its enum values) and adds it to the module under its name, in order,
// stopping at the first failure. False with a Python error set.
bool add_classes(PyObject* module, const ClassSet& set);

}  // namespace common::py
