// Model classes: one Python class per native message, all of one shape. An
// object owns one message outright; values cross between Python and the
// message only as copies (getters copy out, setters convert first and copy
// in). A class is a table of fields; this engine gives every class its
// constructor, attributes, comparison and repr.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/enum_class.hpp"
#include "common/py/errors.hpp"
#include "common/py/once.hpp"

namespace common::py {

// The head of every model object. `access`: 0 idle, n > 0 readers, -1 one
// writer. Changed only atomically, so overlapping access is refused.
struct ModelObject {
    PyObject_HEAD
    std::atomic<Py_ssize_t> access;
};

template <class M>
struct ModelBox {
    ModelObject head;
    M msg;
};

template <class M>
inline M& message_of(PyObject* self) {
    return reinterpret_cast<ModelBox<M>*>(self)->msg;
}

// Every access runs with the interpreter lock held, which already orders
// them; the counter only has to notice an access that overlaps another (a
// finaliser or callback running in the middle of one), so plain atomic loads
// and stores suffice and no locked instruction is paid on every attribute.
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

inline void release_write(PyObject* self) { reinterpret_cast<ModelObject*>(self)->access.store(0, std::memory_order_relaxed); }


struct ReadGuard {
    PyObject* self;
    bool ok;
    explicit ReadGuard(PyObject* s) : self(s), ok(acquire_read(s)) {}
    ~ReadGuard() {
        if (ok) release_read(self);
    }
};

// One attribute of a model class.
struct FieldDef {
    const char* name;
    getter get;
    setter set;
    // Constructor: converts a given, non-None argument into a fresh message.
    bool (*init)(void* msg, PyObject* value);
};

// The type slots of one class; `Entry<C>` below makes them.
struct ModelSlots {
    newfunc new_;
    vectorcallfunc vectorcall;
    richcmpfunc richcompare;
    reprfunc repr;
    destructor dealloc;
};

// A model class: its static description and its process-wide slot.
struct ModelDef {
    const char* qualified;  // "builtins.Table"
    const char* doc;        // the text signature, "Table(name=None, ...)\n--\n\n"
    const FieldDef* fields;
    Py_ssize_t count;
    Signature signature;    // callable "Table.__new__", the field names
    Py_ssize_t basicsize;
    std::size_t msg_offset;
    void (*construct)(void* msg);
    void (*destroy)(void* msg);
    bool (*equal)(const void* a, const void* b);
    PyObject* (*repr)(const void* msg);  // the message's debug text as a new str
    ModelSlots slots;
};

class ModelClass {
public:
    explicit constexpr ModelClass(const ModelDef& def) : def_(def) {}
    // The class object (borrowed), made on first need; nullptr with an error.
    PyObject* type();
    const ModelDef& def() const { return def_; }
    const char* name() const;

private:
    PyObject* make_type();
    const ModelDef& def_;
    OnceSlot type_;
};

// The engine behind every class's slots.
PyObject* model_new(ModelClass& c, PyObject* args, PyObject* kwargs);
PyObject* model_vectorcall(ModelClass& c, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* model_richcompare(ModelClass& c, PyObject* self, PyObject* other, int op);
PyObject* model_repr(ModelClass& c, PyObject* self);
void model_dealloc(ModelClass& c, PyObject* self);
void raise_native_fault();

template <ModelClass& C>
struct Entry {
    static PyObject* new_(PyTypeObject*, PyObject* a, PyObject* k) { return model_new(C, a, k); }
    static PyObject* vectorcall(PyObject*, PyObject* const* a, size_t n, PyObject* kw) {
        return model_vectorcall(C, a, n, kw);
    }
    static PyObject* richcompare(PyObject* s, PyObject* o, int op) {
        return model_richcompare(C, s, o, op);
    }
    static PyObject* repr(PyObject* s) { return model_repr(C, s); }
    static void dealloc(PyObject* s) { model_dealloc(C, s); }
    static constexpr ModelSlots slots{new_, vectorcall, richcompare, repr, dealloc};
};

// The model class of a message type; the generated code specialises it.
template <class M>
ModelClass& model_class();

// Wraps a message into a new object of its class (moved in). New reference.
template <class M>
PyObject* wrap(M&& msg) {
    PyObject* tp = model_class<M>().type();
    if (tp == nullptr) return nullptr;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(tp);
    PyObject* obj = t->tp_alloc(t, 0);
    if (obj == nullptr) return nullptr;
    auto* box = reinterpret_cast<ModelBox<M>*>(obj);
    box->head.access.store(0, std::memory_order_relaxed);
    new (&box->msg) M(std::move(msg));
    return obj;
}

// Copies the message out of an object of its class; anything else gets
// the binding layer's TypeError, a written object its RuntimeError.
template <class M>
bool extract(PyObject* obj, M& out) {
    PyObject* tp = model_class<M>().type();
    if (tp == nullptr) return false;
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(tp)) {
        return set_not_instance(obj, model_class<M>().name());
    }
    ReadGuard guard(obj);
    if (!guard.ok) return false;
    out = message_of<M>(obj);
    return true;
}

// ---- Field kinds ----------------------------------------------------------
// A kind says how one field's holder reads to Python (`get`), how a non-None
// Python value converts (`convert` into `Native`), how it is stored, and what
// None means to a setter (`kNoneUnsets` + `unset`, else refused).

template <class T>
struct Plain {
    using Holder = T;
    using Native = T;
    static constexpr bool kNoneUnsets = false;
    static PyObject* get(const T& v) { return to_py(v); }
    static bool convert(PyObject* o, T& out) { return from_py(o, out); }
    static void store(T& h, T&& v) { h = std::move(v); }
    static void unset(T&) {}
};

template <class T>
struct Optional {
    using Holder = std::optional<T>;
    using Native = T;
    static constexpr bool kNoneUnsets = true;
    static PyObject* get(const Holder& v) {
        if (!v) Py_RETURN_NONE;
        return to_py(*v);
    }
    static bool convert(PyObject* o, T& out) { return from_py(o, out); }
    static void store(Holder& h, T&& v) { h = std::move(v); }
    static void unset(Holder& h) { h.reset(); }
};

struct StrList {
    using Holder = std::vector<std::string>;
    using Native = Holder;
    static constexpr bool kNoneUnsets = false;
    static PyObject* get(const Holder& v) { return to_py_list(v); }
    static bool convert(PyObject* o, Holder& out) { return from_py_list(o, out); }
    static void store(Holder& h, Holder&& v) { h = std::move(v); }
    static void unset(Holder&) {}
};

template <class Map>
struct StrMap {
    using Holder = Map;
    using Native = Map;
    static constexpr bool kNoneUnsets = false;
    static PyObject* get(const Map& v) { return to_py_str_map(v); }
    static bool convert(PyObject* o, Map& out) { return from_py_str_map(o, out); }
    static void store(Map& h, Map&& v) { h = std::move(v); }
    static void unset(Map&) {}
};

template <class E>
struct MsgList {
    using Holder = std::vector<E>;
    using Native = Holder;
    static constexpr bool kNoneUnsets = false;
    static PyObject* get(const Holder& v) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyObject* item = wrap(E(v[i]));
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    }
    static bool convert(PyObject* o, Holder& out) {
        Holder result;
        if (!check_list_argument(o)) return false;
        result.reserve(static_cast<std::size_t>(reserve_hint(o)));
        bool ok = for_each_item(o, [&](PyObject* item) {
            result.emplace_back();
            return extract(item, result.back());
        });
        if (ok) out = std::move(result);
        return ok;
    }
    static void store(Holder& h, Holder&& v) { h = std::move(v); }
    static void unset(Holder&) {}
};

// How the generated code reads and writes an enum holder as a number; the
// plain form is a 32-bit number. The model runtime's open enum specialises it.
template <class H>
struct EnumAccess {
    static std::int64_t number(const H& h) { return static_cast<std::int64_t>(h); }
    static H make(std::int32_t n) { return static_cast<H>(n); }
};

template <class H, EnumClass& C>
struct Enum {
    using Holder = H;
    using Native = std::int32_t;
    static constexpr bool kNoneUnsets = false;
    static PyObject* get(const H& h) { return C.lookup(EnumAccess<H>::number(h)); }
    static bool convert(PyObject* o, std::int32_t& out) { return C.read(o, out); }
    static void store(H& h, std::int32_t&& n) { h = EnumAccess<H>::make(n); }
    static void unset(H&) {}
};

template <class H, EnumClass& C>
struct OptEnum {
    using Holder = std::optional<H>;
    using Native = std::int32_t;
    static constexpr bool kNoneUnsets = true;
    static PyObject* get(const Holder& h) {
        if (!h) Py_RETURN_NONE;
        return C.lookup(std::optional<std::int64_t>(EnumAccess<H>::number(*h)));
    }
    static bool convert(PyObject* o, std::int32_t& out) { return C.read(o, out); }
    static void store(Holder& h, std::int32_t&& n) { h = EnumAccess<H>::make(n); }
    static void unset(Holder& h) { h.reset(); }
};

// How the generated code reaches a nested message holder; std::optional is
// the plain form, the model runtime's holder specialises it.
template <class H>
struct NestedAccess {
    using Message = typename H::value_type;
    static const Message* get(const H& h) { return h ? &*h : nullptr; }
    static void set(H& h, Message&& m) { h = std::move(m); }
    static void reset(H& h) { h.reset(); }
};

template <class H>
struct Nested {
    using Holder = H;
    using Native = typename NestedAccess<H>::Message;
    static constexpr bool kNoneUnsets = true;
    static PyObject* get(const H& h) {
        const Native* m = NestedAccess<H>::get(h);
        if (m == nullptr) Py_RETURN_NONE;
        return wrap(Native(*m));
    }
    static bool convert(PyObject* o, Native& out) { return extract(o, out); }
    static void store(H& h, Native&& v) { NestedAccess<H>::set(h, std::move(v)); }
    static void unset(H& h) { NestedAccess<H>::reset(h); }
};

// A member of a oneof. `Access` gives, over the oneof's holder:
//   using Holder; using Message;
//   static const Message* get(const Holder&);  // nullptr unless active
//   static void set(Holder&, Message&&);       // makes this member active
//   static void clear(Holder&);                // no member active
// None written to a member clears the oneof only when that member is active.
template <class Access>
struct OneofMember {
    using Holder = typename Access::Holder;
    using Native = typename Access::Message;
    static constexpr bool kNoneUnsets = true;
    static PyObject* get(const Holder& h) {
        const Native* m = Access::get(h);
        if (m == nullptr) Py_RETURN_NONE;
        return wrap(Native(*m));
    }
    static bool convert(PyObject* o, Native& out) { return extract(o, out); }
    static void store(Holder& h, Native&& v) { Access::set(h, std::move(v)); }
    static void unset(Holder& h) {
        if (Access::get(h) != nullptr) Access::clear(h);
    }
};

// ---- One field: the getter, setter and constructor step of a kind applied
// to a member of the message.

template <class M, class Kind, auto Member>
struct Field {
    static typename Kind::Holder& holder(PyObject* self) { return message_of<M>(self).*Member; }

    static PyObject* get(PyObject* self, void*) {
        ReadGuard guard(self);
        if (!guard.ok) return nullptr;
        try {
            return Kind::get(holder(self));
        } catch (...) {
            raise_native_fault();
            return nullptr;
        }
    }

    static int set(PyObject* self, PyObject* value, void* closure) {
        try {
            return set_value(self, value, closure);
        } catch (...) {
            raise_native_fault();
            return -1;
        }
    }

    static int set_value(PyObject* self, PyObject* value, void* closure) {
        if (value == nullptr) return refuse_delete(static_cast<const char*>(closure));
        if (value == Py_None && Kind::kNoneUnsets) {
            if (!acquire_write(self)) return -1;
            Kind::unset(holder(self));
            release_write(self);
            return 0;
        }
        typename Kind::Native native{};
        if (!Kind::convert(value, native)) {
            name_argument_error("value");
            return -1;
        }
        if (!acquire_write(self)) return -1;
        Kind::store(holder(self), std::move(native));
        release_write(self);
        return 0;
    }

    static bool init(void* msg, PyObject* value) {
        typename Kind::Native native{};
        if (!Kind::convert(value, native)) return false;
        Kind::store(static_cast<M*>(msg)->*Member, std::move(native));
        return true;
    }

    static constexpr FieldDef def(const char* name) { return FieldDef{name, get, set, init}; }
};

// The type-specific operations of a message, with its equality and repr
// engines given by the caller.
template <class M, bool (*Equal)(const M&, const M&), PyObject* (*Repr)(const M&)>
struct ModelOps {
    static void construct(void* p) { new (p) M(); }
    static void destroy(void* p) { static_cast<M*>(p)->~M(); }
    static bool equal(const void* a, const void* b) {
        return Equal(*static_cast<const M*>(a), *static_cast<const M*>(b));
    }
    static PyObject* repr(const void* p) { return Repr(*static_cast<const M*>(p)); }
    static constexpr Py_ssize_t basicsize = sizeof(ModelBox<M>);
    static constexpr std::size_t offset =
        (sizeof(ModelObject) + alignof(M) - 1) / alignof(M) * alignof(M);
};

}  // namespace common::py
