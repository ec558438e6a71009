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
#include <new>
#include <utility>
#include <vector>

#include "common/model/table.hpp"
#include "common/model/types.hpp"
#include "common/py/args.hpp"
#include "common/py/enum_class.hpp"
#include "common/py/errors.hpp"
#include "common/py/once.hpp"
#include "common/py/reaper.hpp"

namespace common::py {

// Operations of a message type that the model table does not carry: the
// message built in place inside its Python object (no second allocation),
// and lists of the message as whole values (made, dropped and swapped in one
// piece, so a converted list is moved into a field without a second copy).
struct TypeOps {
    std::size_t size;
    std::size_t align;
    void (*construct)(void* at);
    void (*copy_construct)(void* at, const void* from);
    void (*move_construct)(void* at, void* from);
    void (*destroy)(void* at);
    void* (*list_create)();
    void (*list_destroy)(void*);
    void (*list_swap)(void*, void*);
    void (*list_reserve)(void*, std::size_t);
    void (*list_push_copy)(void* list, const void* from);  // emplace_back(copy of *from)
};

template <class M>
struct TypeOpsOf {
    // Default-initialised: every member of a generated message has its
    // initialiser, so nothing is cleared first.
    static void construct(void* at) { new (at) M; }
    static void copy_construct(void* at, const void* from) { new (at) M(*static_cast<const M*>(from)); }
    static void move_construct(void* at, void* from) { new (at) M(std::move(*static_cast<M*>(from))); }
    static void destroy(void* at) { static_cast<M*>(at)->~M(); }
    static void* list_create() { return new common::model::ListOf<M>(); }
    static void list_destroy(void* p) { delete static_cast<common::model::ListOf<M>*>(p); }
    static void list_swap(void* a, void* b) {
        static_cast<common::model::ListOf<M>*>(a)->swap(*static_cast<common::model::ListOf<M>*>(b));
    }
    static void list_reserve(void* p, std::size_t n) { static_cast<common::model::ListOf<M>*>(p)->reserve(n); }
    static void list_push_copy(void* p, const void* from) {
        static_cast<common::model::ListOf<M>*>(p)->push_back(*static_cast<const M*>(from));
    }
    static constexpr TypeOps ops{sizeof(M),    alignof(M),    &construct,  &copy_construct,
                                 &move_construct, &destroy, &list_create, &list_destroy,
                                 &list_swap,   &list_reserve, &list_push_copy};
};

class ModelClass;

// The head of every model object. `access`: 0 idle, n > 0 readers, -1 one
// writer. An access that overlaps another is refused, never interleaved.
struct ModelObject {
    PyObject_HEAD
    std::atomic<Py_ssize_t> access;
    ModelClass* cls;
    void* msg;  // the owned message, stored inside the object itself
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

// A class that holds one message like the model classes but shows another
// face than theirs (a constructor of every field, a property per field,
// equality and repr over the message): what it has instead. Objects, their
// access counter, wrapping and extraction are the model classes' own, so a
// field of its message type converts like any other message field.
struct ClassShape {
    const char* doc;        // the class documentation (nullptr: the generated signature)
    newfunc construct;      // the constructor (nullptr: the model constructor)
    bool properties;        // a property per field, as the model classes have
    bool compare_and_repr;  // equality over the message, its debug text as repr
    PyMethodDef* methods;   // further methods, or nullptr
};

class ModelClass {
public:
    // `qualified`: "builtins.<Name>"; `doc`: the text signature
    // "<Name>(a=None, ...)\n--\n\n"; `ops`: the typed operations.
    // `field_docs`: one docstring (or nullptr) per field in table order, or
    // nullptr when no attribute carries one. `shape`: nullptr for a model
    // class.
    constexpr ModelClass(const char* qualified, const char* doc,
                         const common::model::MessageTable* table, const TypeOps* ops,
                         const char* const* field_docs = nullptr, const ClassShape* shape = nullptr)
        : qualified_(qualified), doc_(doc), table_(table), ops_(ops), field_docs_(field_docs), shape_(shape) {}

    // The class object (borrowed), made on first need; nullptr with an error.
    PyObject* type();
    const char* name() const;
    const common::model::MessageTable& table() const { return *table_; }
    const TypeOps& ops() const { return *ops_; }
    // Offset of the message inside an object.
    std::size_t message_offset() const {
        return (sizeof(ModelObject) + ops_->align - 1) / ops_->align * ops_->align;
    }
    const Signature& signature() const { return signature_; }
    void* slots() const { return slots_; }

private:
    PyObject* make_type();

    const char* qualified_;
    const char* doc_;
    const common::model::MessageTable* table_;
    const TypeOps* ops_;
    const char* const* field_docs_;
    const ClassShape* shape_;
    void* slots_ = nullptr;  // per-field attribute closures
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

// Makes a new object of the class holding a default message (`fresh`), the
// message moved out of `msg` (`wrap_move`), or a copy of it (`wrap_copy`).
// New reference, or nullptr with an error set.
PyObject* wrap_fresh(ModelClass& cls);
PyObject* wrap_move(ModelClass& cls, void* msg);
PyObject* wrap_copy(ModelClass& cls, const void* msg);
// Copies the message of an object of `cls` into `dst` (a message of the
// same type); anything else gets the binding layer's TypeError, an object
// being written its RuntimeError.
bool extract_into(ModelClass& cls, PyObject* obj, void* dst);
// The same, appending the copy to a std::vector of the class's messages.
bool extract_append(ModelClass& cls, PyObject* obj, void* list);
// The borrow: the message of an object of `cls` read in place, no copy. It
// takes a read access (writes are refused until `end_borrow(obj)`, which the
// caller owes exactly once) and returns the message; nullptr with the same
// errors as `extract_into` otherwise (nothing to end then).
const void* begin_borrow(ModelClass& cls, PyObject* obj);
inline void end_borrow(PyObject* obj) { release_read(obj); }

// Converts `value` (not None) into field `index` of a message described by
// `table`, by the rules of the model classes' constructors (the field's
// nested model and enum classes must be bound). False with a Python error
// set: the conversion's TypeError (callers name the argument), or the
// interpreter's OverflowError or UnicodeEncodeError unchanged.
bool assign_field(const common::model::MessageTable& table, std::uint32_t index, void* msg, PyObject* value);

// Typed forms for callers that hold a generated message.
template <class M>
PyObject* wrap(M&& msg) {
    ModelClass* cls = class_of(message_table(static_cast<const M*>(nullptr)));
    if (cls == nullptr) {
        PyErr_SetString(PyExc_SystemError, "message has no Python class");
        return nullptr;
    }
    return wrap_move(*cls, &msg);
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

// Builds a Python list of new objects of `cls` from runs of messages, one
// after the other: each run `count` messages laid out `stride` bytes apart
// from `first`, each moved out into its object (the class is looked up once,
// not per item). New reference, or nullptr with an error set.
struct MessageRun {
    void* first;
    std::size_t count;
};
PyObject* wrap_move_runs(ModelClass& cls, const MessageRun* runs, std::size_t run_count, std::size_t stride);

}  // namespace common::py
