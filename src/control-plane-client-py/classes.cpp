// The control-plane message classes. Every class is generated from the
// schema by codegen/emit_py.py (the family's settings in codegen/family.py
// name the classes and their registration order) and served by the one
// model-class engine of common/py/model.cpp, which walks the message tables;
// "Timestamp" and "JsonValue" hold their well-known message the same way but
// show their own members (helper_classes.cpp). What is here is the typed face
// that the scheduler functions use.
#include "control-plane-client-py/classes.hpp"

#include <utility>

#include "common/py/errors.hpp"
#include "common/py/model.hpp"
#include "common/py/module.hpp"
#include "common/py/registry.hpp"

namespace control_plane_py::classes {
// The family's class set (build/gen/control_plane-py/classes.gen.cpp).
extern const ::common::py::ClassSet classes;
}  // namespace control_plane_py::classes

namespace dezudad_control_plane_client_py::classes {
namespace {

namespace py = ::common::py;

// The engines find the class of a message once the family's classes are
// bound (idempotent; registration does it too). Runs with the interpreter
// lock held, which orders the flag.
void ensure_bound() {
    static bool bound = false;
    if (!bound) {
        py::bind_class_set(::control_plane_py::classes::classes);
        bound = true;
    }
}

template <class M>
py::ModelClass* class_for() {
    ensure_bound();
    py::ModelClass* cls = py::class_of(message_table(static_cast<const M*>(nullptr)));
    if (cls == nullptr) PyErr_SetString(PyExc_SystemError, "control-plane message without a Python class");
    return cls;
}

template <class M>
PyObject* wrap_one(M&& message) {
    try {
        py::ModelClass* cls = class_for<M>();
        return cls == nullptr ? nullptr : py::wrap_move(*cls, &message);
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

}  // namespace

PyObject* to_python(workflow::FunctionCall&& message) { return wrap_one(std::move(message)); }
PyObject* to_python(workflow::ExecutionValue&& message) { return wrap_one(std::move(message)); }

namespace detail {

const void* begin_borrow(PyObject* object, const char* argument, const ::common::model::MessageTable& table) {
    try {
        ensure_bound();
        py::ModelClass* cls = py::class_of(table);
        if (cls == nullptr) {
            PyErr_SetString(PyExc_SystemError, "control-plane message without a Python class");
            return nullptr;
        }
        const void* m = py::begin_borrow(*cls, object);
        if (m == nullptr) py::name_argument_error(argument);
        return m;
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

void end_borrow(PyObject* object) { py::end_borrow(object); }

}  // namespace detail

bool register_classes(PyObject* module) {
    try {
        ensure_bound();
        return py::add_classes(module, ::control_plane_py::classes::classes);
    } catch (...) {
        py::raise_from_current_exception();
        return false;
    }
}

}  // namespace dezudad_control_plane_client_py::classes
