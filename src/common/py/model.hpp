// Model classes: one Python class per message table (common/model/table.hpp),
// all of one shape, served by one engine that walks the table. An object owns
// one message outright; values cross between Python and the message only as
// copies (getters copy out, setters convert first and copy in). Equality and
// the repr are the model runtime's engines; a class costs its table and one
// `ModelClass` record.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/model/table.hpp"
#include "common/py/args.hpp"
#include "common/py/enum_class.hpp"
#include "common/py/errors.hpp"
#include "common/py/once.hpp"

namespace common::py {

// Operations of a message type that the model table does not carry: lists
// of the message as whole values (made, dropped and swapped in one piece, so
// a converted list is moved into a field without a second copy).
struct ListOps {
    void* (*create)();
    void (*destroy)(void*);
    void (*swap)(void*, void*);
};

template <class M>
struct ListOpsOf {
    static void* create() { return new std::vector<M>(); }
    static void destroy(void* p) { delete static_cast<std::vector<M>*>(p); }
    static void swap(void* a, void* b) {
        static_cast<std::vector<M>*>(a)->swap(*static_cast<std::vector<M>*>(b));
    }
    static constexpr ListOps ops{&create, &destroy, &swap};
};

class ModelClass;

// The head of every model object. `access`: 0 idle, n > 0 readers, -1 one
// writer. An access that overlaps another is refused, never interleaved.
struct ModelObject {
    PyObject_HEAD
    std::atomic<Py_ssize_t> access;
    ModelClass* cls;
    void* msg;  // owned; made and dropped through the table's MessageOps
};

// Every access runs with the interpreter lock held, which already orders
// them; the counter only has to notice an access that overlaps another (a
// finaliser or callback running in the middle of one), so plain atomic loads
// and stores suffice and no locked instruction is paid per attribute.
inline bool acquire_read(PyObject* self) {
    auto& a = reinterpret_cast<ModelObject*>(self)->access;
    Py_ssize_t cur = a.load(std::memory_order_relaxed);
    if (cur < 0) {
        set_busy_for_read();
        return false;
    }
    a.store(cur + 1, std::memory_order_relaxed);
    return true;
}

inline void release_read(PyObject* self) {
    auto& a = reinterpret_cast<ModelObject*>(self)->access;
    a.store(a.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

inline bool acquire_write(PyObject* self) {
    auto& a = reinterpret_cast<ModelObject*>(self)->access;
    if (a.load(std::memory_order_relaxed) != 0) {
        set_busy_for_write();
        return false;
    }
    a.store(-1, std::memory_order_relaxed);
    return true;
}

inline void release_write(PyObject* self) {
    reinterpret_cast<ModelObject*>(self)->access.store(0, std::memory_order_relaxed);
}

struct ReadGuard {
    PyObject* self;
    bool ok;
    explicit ReadGuard(PyObject* s) : self(s), ok(acquire_read(s)) {}
    ~ReadGuard() {
        if (ok) release_read(self);
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
};

class ModelClass {
public:
    // `qualified`: "builtins.<Name>"; `doc`: the text signature
    // "<Name>(a=None, ...)\n--\n\n"; `list`: list operations of the type.
    // `field_docs`: one docstring (or nullptr) per field in table order, or
    // nullptr when no attribute carries one.
    constexpr ModelClass(const char* qualified, const char* doc,
                         const common::model::MessageTable* table, const ListOps* list,
                         const char* const* field_docs = nullptr)
        : qualified_(qualified), doc_(doc), table_(table), list_(list), field_docs_(field_docs) {}

    // The class object (borrowed), made on first need; nullptr with an error.
    PyObject* type();
    const char* name() const;
    const common::model::MessageTable& table() const { return *table_; }
    const ListOps& list_ops() const { return *list_; }
    const Signature& signature() const { return signature_; }

private:
    PyObject* make_type();

    const char* qualified_;
    const char* doc_;
    const common::model::MessageTable* table_;
    const ListOps* list_;
    const char* const* field_docs_;
    OnceSlot type_;
    Signature signature_{};
};

// The classes of a family, handed over once by its registration so that the
// engine finds the class of a nested message table and of an enum table.
struct EnumBinding {
    const common::model::EnumTable* table;
    EnumClass* cls;
};
void bind_classes(ModelClass* const* models, std::size_t model_count, const EnumBinding* enums,
                  std::size_t enum_count);
ModelClass* class_of(const common::model::MessageTable& table);
EnumClass* enum_class_of(const common::model::EnumTable& table);

// Wraps a message made with the table's `create` (ownership moves to the new
// object; on failure it is dropped). New reference, or nullptr with an error.
PyObject* wrap_owned(ModelClass& cls, void* msg);
// Wraps a copy of a message.
PyObject* wrap_copy(ModelClass& cls, const void* msg);
// Copies the message of an object of `cls` into `dst` (a message of the
// same type); anything else gets the binding layer's TypeError, an object
// being written its RuntimeError.
bool extract_into(ModelClass& cls, PyObject* obj, void* dst);

// Typed forms for callers that hold a generated message.
template <class M>
PyObject* wrap(M&& msg) {
    ModelClass* cls = class_of(message_table(static_cast<const M*>(nullptr)));
    if (cls == nullptr) {
        PyErr_SetString(PyExc_SystemError, "message has no Python class");
        return nullptr;
    }
    return wrap_owned(*cls, new M(std::move(msg)));
}

template <class M>
bool extract(PyObject* obj, M& out) {
    ModelClass* cls = class_of(message_table(static_cast<const M*>(nullptr)));
    if (cls == nullptr) {
        PyErr_SetString(PyExc_SystemError, "message has no Python class");
        return false;
    }
    return extract_into(*cls, obj, &out);
}

// Builds a Python list of new objects from a list of messages (moved in).
template <class M>
PyObject* wrap_list(std::vector<M>&& items) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* obj = wrap(std::move(items[i]));
        if (obj == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), obj);
    }
    return list;
}

}  // namespace common::py
