/*
 * Binds the full class set before publishing the registered subset, stopping with the Python error
 * still set.
 */
#include "common/py/registry.hpp"

#include "common/py/module.hpp"

namespace common::py {

void bind_class_set(const ClassSet& set) {
    bind_classes(set.models, set.model_count, set.enums, set.enum_count);
}

bool add_classes(PyObject* module, const ClassSet& set) {
    bind_class_set(set);
    for (std::size_t i = 0; i < set.registered_count; ++i) {
        const RegisteredClass& r = set.registered[i];
        PyObject* type = r.model != nullptr ? r.model->type() : r.enumeration->type();
        // Names added before a failure stay on the module; nothing here rolls them back.
        if (type == nullptr || !add(module, r.name, type)) return false;
    }
    return true;
}

}  // namespace common::py
