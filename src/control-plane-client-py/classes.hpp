// The control-plane message classes as the scheduler functions see them: a
// message moved into a new Python object of its class, and the borrow that
// type-checks an object of a class and reads its message in place. (The
// client methods reach the classes through the model-class engine.)
#pragma once

#include <Python.h>

#include "control_plane/control_plane/container_image/v1alpha/container_image.gen.hpp"
#include "control_plane/control_plane/environment/v1alpha/environment.gen.hpp"
#include "control_plane/control_plane/workflow/v1alpha/workflow.gen.hpp"

namespace dezudad_control_plane_client_py::classes {

namespace workflow = ::dezudad::execution::workflow::v1alpha;
namespace environment = ::environment::v1alpha;
namespace container_image = ::container_image::v1alpha;

// A new object of the message's class owning `message` (moved in, not
// copied). New reference, or nullptr with a Python error set.
PyObject* to_python(workflow::FunctionCall&& message);
PyObject* to_python(workflow::ExecutionValue&& message);

// The borrow: `object` must be an object of M's class (a TypeError naming
// `argument` set and nullptr returned otherwise); `use(message)` is then
// called with its message read in place, no copy, and its result returned.
// The object refuses writes until `use` returns or throws.
namespace detail {
const void* begin_borrow(PyObject* object, const char* argument, const ::common::model::MessageTable& table);
void end_borrow(PyObject* object);
}  // namespace detail

template <class M, class F>
PyObject* with_borrowed(PyObject* object, const char* argument, F&& use) {
    const void* m = detail::begin_borrow(object, argument, message_table(static_cast<const M*>(nullptr)));
    if (m == nullptr) return nullptr;
    struct End {
        PyObject* object;
        ~End() { detail::end_borrow(object); }
    } end{object};
    return use(*static_cast<const M*>(m));
}

// Adds "EnvironmentStatus", "WorkflowStatus", "Timestamp", "JsonValue" and
// the fourteen message classes (alphabetical), in that order, stopping at
// the first failure (false, the Python error set).
bool register_classes(PyObject* module);

}  // namespace dezudad_control_plane_client_py::classes
