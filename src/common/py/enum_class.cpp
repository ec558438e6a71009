/*
 * Builds one Python heap type per EnumClass, with one value object for each row of its table, and
 * turns numbers into those objects and back. The first call of type() runs make_type, which builds
 * the number index, the type and the value objects, in that order. Both lookups and read call
 * type() first, because the index and the object cache exist only after it. A value object keeps
 * its number, its row and its owner, and comparison, int() and repr work from these.
 */
#include "common/py/enum_class.hpp"

#include <cstring>
#include <new>

#include "common/py/errors.hpp"

namespace common::py {
namespace {

struct ValueObject {
    PyObject_HEAD
    std::int64_t number;
    // Row in the owner's table. value_repr finds the name through it, so two rows with the same
    // number still print their own names.
    std::uint32_t position;
    EnumClass* owner;
};

ValueObject* as_value(PyObject* o) { return reinterpret_cast<ValueObject*>(o); }

PyObject* value_repr(PyObject* self) {
    ValueObject* v = as_value(self);
    return PyUnicode_FromFormat("%s.%s", v->owner->name(), v->owner->values()[v->position].name.data());
}

PyObject* value_int(PyObject* self) { return PyLong_FromLongLong(as_value(self)->number); }

PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    ValueObject* v = as_value(self);
    bool equal;
    // Value objects of another enum class do not match here and have no nb_index slot either, so
    // they end in NotImplemented: equal numbers do not make the values of two enums equal.
    if (Py_TYPE(other) == Py_TYPE(self)) {
        equal = as_value(other)->number == v->number;
    } else {
        long long n;
        if (PyLong_Check(other)) {
            int overflow = 0;
            n = PyLong_AsLongLongAndOverflow(other, &overflow);
            // -1 is also a valid result, so it counts as a failure only when an error is set. An
            // int outside 64 bits equals no value here, and NotImplemented lets Python settle the
            // comparison.
            if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
        } else {
            PyNumberMethods* nb = Py_TYPE(other)->tp_as_number;
            if (nb == nullptr || nb->nb_index == nullptr) Py_RETURN_NOTIMPLEMENTED;
            PyObject* index = PyNumber_Index(other);
            if (index == nullptr) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
            int overflow = 0;
            n = PyLong_AsLongLongAndOverflow(index, &overflow);
            Py_DECREF(index);
            if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
        }
        equal = n == v->number;
    }
    if (op == Py_NE) equal = !equal;
    return Py_NewRef(equal ? Py_True : Py_False);
}

void value_dealloc(PyObject* self) {
    // Value objects live until the process ends; this runs only for one whose
    // creation failed half-way.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    // tp_alloc took a reference to the heap type for this object; it is given back once the memory
    // is freed.
    Py_DECREF(tp);
}

}  // namespace

const char* EnumClass::name() const {
    const char* dot = std::strrchr(qualified_, '.');
    return dot ? dot + 1 : qualified_;
}

void EnumClass::build_index() {
    // Starting at 0 gives the index at least one entry. Numbers 0, 1 and 5 make six entries: 0, 1,
    // -1, -1, -1, 2. Negative numbers get no entry, and of two rows with one number the later
    // wins.
    std::int64_t max = 0;
    for (std::size_t i = 0; i < count(); ++i) max = std::max<std::int64_t>(max, values()[i].number);
    index_size_ = max + 1;
    index_ = new std::int16_t[static_cast<std::size_t>(index_size_)];
    for (std::int64_t n = 0; n < index_size_; ++n) index_[n] = -1;
    for (std::size_t i = 0; i < count(); ++i) {
        if (values()[i].number >= 0) index_[values()[i].number] = static_cast<std::int16_t>(i);
    }
    singletons_ = new PyObject*[count()]();
    pending_ = new PyObject*[count()]();
}

std::ptrdiff_t EnumClass::position(std::int64_t number) const {
    if (number < 0 || number >= index_size_) return -1;
    return index_[number];
}

PyObject* EnumClass::type() {
    return type_.get([this] { return make_type(); });
}

PyObject* EnumClass::make_type() {
    // The index survives an attempt that failed later on, so a retry does not allocate the arrays
    // again.
    if (index_ == nullptr) build_index();
    PyType_Slot slots[] = {
        {Py_tp_repr, reinterpret_cast<void*>(value_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare)},
        {Py_nb_int, reinterpret_cast<void*>(value_int)},
        {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        qualified_,
        static_cast<int>(sizeof(ValueObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* tp = PyType_FromSpec(&spec);
    if (tp == nullptr) return nullptr;
    // One value object per value, set as class attributes in table order.
    // They are published only with the class, so no lookup can meet a
    // half-made cache.
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(tp);
    for (std::size_t i = 0; i < count(); ++i) {
        PyObject* obj = t->tp_alloc(t, 0);
        if (obj != nullptr) {
            ValueObject* v = as_value(obj);
            v->number = values()[i].number;
            v->position = static_cast<std::uint32_t>(i);
            v->owner = this;
        }
        if (obj == nullptr || PyObject_SetAttrString(tp, values()[i].name.data(), obj) < 0) {
            PyObject *et, *ev, *etb;
            PyErr_Fetch(&et, &ev, &etb);
            PyErr_NormalizeException(&et, &ev, &etb);
            if (etb) PyException_SetTraceback(ev, etb);
            PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing `%s.%s`",
                         name(), values()[i].name.data());
            PyObject *rt, *rv, *rtb;
            PyErr_Fetch(&rt, &rv, &rtb);
            PyErr_NormalizeException(&rt, &rv, &rtb);
            // PyException_SetCause takes over the reference to `ev`, which is why only `et` and
            // `etb` are released below.
            PyException_SetCause(rv, ev);
            Py_XDECREF(et);
            Py_XDECREF(etb);
            PyErr_Restore(rt, rv, rtb);
            Py_XDECREF(obj);
            // Drops the objects of the rows before this one; row i was not stored yet and is
            // released just above.
            for (std::size_t j = 0; j < i; ++j) Py_CLEAR(pending_[j]);
            Py_DECREF(tp);
            return nullptr;
        }
        pending_[i] = obj;
    }
    for (std::size_t i = 0; i < count(); ++i) singletons_[i] = pending_[i];
    return tp;
}

PyObject* EnumClass::lookup(std::int64_t number) {
    if (type() == nullptr) return nullptr;
    std::ptrdiff_t pos = position(number);
    // Position 0 holds the zero value, so an unknown number reads as that.
    if (pos < 0) pos = 0;
    return Py_NewRef(singletons_[pos]);
}

PyObject* EnumClass::lookup(std::optional<std::int64_t> number) {
    if (!number) Py_RETURN_NONE;
    if (type() == nullptr) return nullptr;
    if (position(*number) < 0) Py_RETURN_NONE;
    return lookup(*number);
}

bool EnumClass::read(PyObject* obj, std::int32_t& number) {
    PyObject* tp = type();
    if (tp == nullptr) return false;
    // The type lacks Py_TPFLAGS_BASETYPE and so has no subclasses; comparing the exact type is
    // enough.
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(tp)) return set_not_instance(obj, name());
    number = static_cast<std::int32_t>(as_value(obj)->number);
    return true;
}

}  // namespace common::py
