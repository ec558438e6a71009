// The control-plane message classes. Every class is generated from the
// schema by codegen/emit_py.py (the family's settings in codegen/family.py
// name the classes and their registration order) and served by the one
// model-class engine of common/py/model.cpp, which walks the message tables;
// "Timestamp" and "JsonValue" hold their well-known message the same way but
// show their own members (helper_classes.cpp). What is here is the typed face
// that the rest of the binding uses.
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

template <class M>
PyObject* wrap_list(std::vector<M>&& messages) {
    // Taken over here: the moved-from messages go with this vector.
    std::vector<M> items = std::move(messages);
    try {
        py::ModelClass* cls = class_for<M>();
        if (cls == nullptr) return nullptr;
        py::MessageRun run{items.data(), items.size()};
        return py::wrap_move_runs(*cls, &run, 1, sizeof(M));
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

template <class M>
bool extract_one(PyObject* object, const char* argument, M& out) {
    try {
        py::ModelClass* cls = class_for<M>();
        if (cls == nullptr) return false;
        M copy;
        if (!py::extract_into(*cls, object, &copy)) {
            py::name_argument_error(argument);
            return false;
        }
        out = std::move(copy);
        return true;
    } catch (...) {
        py::raise_from_current_exception();
        return false;
    }
}

}  // namespace

PyObject* to_python(workflow::Workflow&& message) { return wrap_one(std::move(message)); }
PyObject* to_python(workflow::FunctionCall&& message) { return wrap_one(std::move(message)); }
PyObject* to_python(workflow::ExecutionValue&& message) { return wrap_one(std::move(message)); }
PyObject* to_python(environment::Environment&& message) { return wrap_one(std::move(message)); }
PyObject* to_python(container_image::ContainerImage&& message) { return wrap_one(std::move(message)); }

PyObject* to_python_list(std::vector<workflow::Workflow>&& messages) { return wrap_list(std::move(messages)); }
PyObject* to_python_list(std::vector<environment::Environment>&& messages) {
    return wrap_list(std::move(messages));
}
PyObject* to_python_list(std::vector<container_image::ContainerImage>&& messages) {
    return wrap_list(std::move(messages));
}

bool extract(PyObject* object, const char* argument, workflow::FunctionCall& out) {
    return extract_one(object, argument, out);
}
bool extract(PyObject* object, const char* argument, workflow::ExecutionValue& out) {
    return extract_one(object, argument, out);
}
bool extract(PyObject* object, const char* argument, environment::Environment& out) {
    return extract_one(object, argument, out);
}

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
