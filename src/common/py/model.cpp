#include "common/py/model.hpp"

#include <cstring>
#include <memory>

#include "common/py/module.hpp"

namespace common::py {
namespace {

std::atomic<Py_ssize_t>& access_of(PyObject* self) {
    return reinterpret_cast<ModelObject*>(self)->access;
}

void* msg_ptr(const ModelClass& c, PyObject* self) {
    return reinterpret_cast<char*>(self) + c.def().msg_offset;
}

// Builds the object for bound arguments: a default message, then every given
// argument that is not None converted into it, in declaration order.
PyObject* construct(ModelClass& c, PyObject** bound) {
    PyObject* tp = c.type();
    if (tp == nullptr) return nullptr;
    const ModelDef& d = c.def();
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(tp);
    PyObject* obj = t->tp_alloc(t, 0);
    if (obj == nullptr) return nullptr;
    access_of(obj).store(0, std::memory_order_relaxed);
    void* msg = msg_ptr(c, obj);
    d.construct(msg);
    for (Py_ssize_t i = 0; i < d.count; ++i) {
        PyObject* v = bound[i];
        if (v == nullptr || v == Py_None) continue;
        if (!d.fields[i].init(msg, v)) {
            name_argument_error(d.fields[i].name);
            Py_DECREF(obj);
            return nullptr;
        }
    }
    return obj;
}

constexpr Py_ssize_t kStackArgs = 64;

}  // namespace

void raise_native_fault() {
    try {
        throw;
    } catch (...) {
        raise_from_current_exception();
    }
}

const char* ModelClass::name() const {
    const char* dot = std::strrchr(def_.qualified, '.');
    return dot ? dot + 1 : def_.qualified;
}

PyObject* ModelClass::type() {
    if (PyObject* t = type_.peek()) return t;
    return type_.get([this] { return make_type(); });
}

PyObject* ModelClass::make_type() {
    const ModelDef& d = def_;
    // The attribute table lives as long as the class, i.e. the process.
    auto* getset = new PyGetSetDef[d.count + 1]();
    for (Py_ssize_t i = 0; i < d.count; ++i) {
        getset[i].name = d.fields[i].name;
        getset[i].get = d.fields[i].get;
        getset[i].set = d.fields[i].set;
        getset[i].doc = nullptr;
        getset[i].closure = const_cast<char*>(d.fields[i].name);
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(d.doc)},
        {Py_tp_new, reinterpret_cast<void*>(d.slots.new_)},
        {Py_tp_richcompare, reinterpret_cast<void*>(d.slots.richcompare)},
        {Py_tp_repr, reinterpret_cast<void*>(d.slots.repr)},
        {Py_tp_dealloc, reinterpret_cast<void*>(d.slots.dealloc)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    PyType_Spec spec = {
        d.qualified,
        static_cast<int>(d.basicsize),
        0,
        Py_TPFLAGS_DEFAULT,
        slots,
    };
    PyObject* tp = PyType_FromSpec(&spec);
    if (tp == nullptr) {
        delete[] getset;
        return nullptr;
    }
    // Calling the class goes straight to the constructor.
    reinterpret_cast<PyTypeObject*>(tp)->tp_vectorcall = d.slots.vectorcall;
    return tp;
}

PyObject* model_new(ModelClass& c, PyObject* args, PyObject* kwargs) {
    try {
        const ModelDef& d = c.def();
        PyObject* stack[kStackArgs];
        std::unique_ptr<PyObject*[]> heap;
        PyObject** bound = stack;
        if (d.count > kStackArgs) {
            heap.reset(new PyObject*[d.count]);
            bound = heap.get();
        }
        if (!bind(d.signature, args, kwargs, bound)) return nullptr;
        return construct(c, bound);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

PyObject* model_vectorcall(ModelClass& c, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    try {
        const ModelDef& d = c.def();
        PyObject* stack[kStackArgs];
        std::unique_ptr<PyObject*[]> heap;
        PyObject** bound = stack;
        if (d.count > kStackArgs) {
            heap.reset(new PyObject*[d.count]);
            bound = heap.get();
        }
        if (!bind(d.signature, args, nargsf, kwnames, bound)) return nullptr;
        return construct(c, bound);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

PyObject* model_richcompare(ModelClass& c, PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) {
        // The negation of the full equality protocol, fallbacks included.
        int eq = PyObject_RichCompareBool(self, other, Py_EQ);
        if (eq < 0) return nullptr;
        return Py_NewRef(eq ? Py_False : Py_True);
    }
    if (op != Py_EQ || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    ReadGuard a(self);
    if (!a.ok) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    ReadGuard b(other);
    if (!b.ok) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    try {
        bool eq = c.def().equal(msg_ptr(c, self), msg_ptr(c, other));
        return Py_NewRef(eq ? Py_True : Py_False);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

PyObject* model_repr(ModelClass& c, PyObject* self) {
    ReadGuard guard(self);
    if (!guard.ok) return nullptr;
    try {
        return c.def().repr(msg_ptr(c, self));
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

void model_dealloc(ModelClass& c, PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    c.def().destroy(msg_ptr(c, self));
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace common::py
