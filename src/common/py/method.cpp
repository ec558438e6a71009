/*
 * Turns Python call arguments into a native request message, and native replies into Python
 * objects. bind_request binds the arguments to parameter places and then converts each given one
 * into its request field. wrap_reply and wrap_items find the class registered for a message table
 * and move the messages into new objects, so the classes must be registered before a reply can be
 * wrapped. make_client_class builds an immutable Python type from a spec and a method list.
 */
#include "common/py/method.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/py/errors.hpp"
#include "common/py/model.hpp"
#include "common/py/reaper.hpp"

namespace common::py {

namespace m = common::model;

m::OwnedMessage bind_request(const MethodParams& params, const m::MessageTable& table, PyObject* const* args,
                             size_t nargsf, PyObject* kwnames) {
    const Signature& sig = params.signature;
    PyObject* bound[kMaxMethodParams];
    // Checked before bind, which fills one entry of the fixed array per parameter.
    if (sig.count > kMaxMethodParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return {};
    }
    // A method without parameters that is called without arguments needs no binding; a surplus
    // argument still goes to bind to be judged.
    if (sig.count > 0 || PyVectorcall_NARGS(nargsf) > 0 || kwnames != nullptr) {
        if (!bind(sig, args, nargsf, kwnames, bound)) return {};
    }
    m::OwnedMessage request(table);
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        PyObject* value = bound[i];
        // None skips a parameter from index `required` on; for a required one it goes to the
        // conversion like other values. With required = 1, None is converted at index 0 and
        // skipped at index 1.
        if (value == nullptr || (value == Py_None && i >= sig.required)) continue;
        if (!assign_field(table, params.fields[i], request.get(), value)) {
            name_argument_error(sig.names[i]);
            return {};
        }
    }
    return request;
}

const MethodSet* methods_of(const MethodSet* sets, std::size_t count, const char* cls) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(sets[i].cls, cls) == 0) return &sets[i];
    }
    return nullptr;
}

PyObject* make_client_class(const ClientClassSpec& spec, const std::vector<PyMethodDef>& defs) {
    // The type keeps pointers into this table, so it must outlive the type and is freed only when
    // creation fails. The extra entry is the null terminator.
    auto* methods = new PyMethodDef[defs.size() + 1];
    std::copy(defs.begin(), defs.end(), methods);
    methods[defs.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    PyType_Slot slots[5];
    int n = 0;
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)};
    slots[n++] = {Py_tp_methods, methods};
    if (spec.doc != nullptr) slots[n++] = {Py_tp_doc, const_cast<char*>(spec.doc)};
    if (spec.construct != nullptr) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(spec.construct)};
    slots[n] = {0, nullptr};
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (spec.construct == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{spec.qualified, spec.basicsize, 0, flags, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) delete[] methods;
    return type;
}

void set_text(const m::MessageTable& table, std::uint16_t index, void* msg, std::string value) {
    const m::FieldInfo& f = table.fields[index];
    void* p = m::field_ptr(msg, f);
    if (f.presence == m::Presence::Explicit) {
        *static_cast<std::optional<std::string>*>(p) = std::move(value);
    } else {
        *static_cast<std::string*>(p) = std::move(value);
    }
}

PyObject* wrap_reply(m::OwnedMessage reply) {
    ModelClass* cls = reply.table() != nullptr ? class_of(*reply.table()) : nullptr;
    if (cls == nullptr) {
        PyErr_SetString(PyExc_SystemError, "message has no Python class");
        return nullptr;
    }
    return wrap_move(*cls, reply.get());
}

PyObject* wrap_items(std::vector<m::OwnedMessage> pages, const m::FieldInfo& items) {
    ModelClass* cls = items.message != nullptr ? class_of(*items.message) : nullptr;
    if (cls == nullptr) {
        PyErr_SetString(PyExc_SystemError, "message has no Python class");
        return nullptr;
    }
    const m::MessageOps& ops = *items.message->ops;
    std::vector<MessageRun> runs;
    runs.reserve(pages.size());
    for (auto& page : pages) {
        void* list = m::field_ptr(page.get(), items);
        // Empty lists are left out, since they have no first item to point at. The others become
        // one run each, starting at item 0 and read with the message size as stride.
        if (std::size_t n = ops.list_size(list)) runs.push_back(MessageRun{const_cast<void*>(ops.list_at(list, 0)), n});
    }
    PyObject* out = wrap_move_runs(*cls, runs.data(), runs.size(), cls->ops().size);
    // What is left (moved-from messages and the lists' buffers) goes on the
    // reaper's thread; a listing without items leaves nothing.
    using Pages = std::vector<m::OwnedMessage>;
    if (pages.empty()) return out;
    // If this allocation fails, `pages` has not been moved from and is freed here on return.
    if (Pages* rest = new (std::nothrow) Pages(std::move(pages))) {
        reaper::later([](void* p) { delete static_cast<Pages*>(p); }, rest);
    }
    return out;
}

}  // namespace common::py
