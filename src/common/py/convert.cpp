/*
 * Converts between Python objects and native strings, integers, bools and bytes. The 32-bit
 * integer forms and the items of a byte sequence go through the 64-bit conversion and then narrow
 * the range. Outputs are assigned only after a conversion has succeeded, so a failed call leaves
 * the caller's value as it was and a Python error set. Calls need the interpreter lock, and
 * reading a sequence or an index may run Python code.
 */
#include "common/py/convert.hpp"

#include <cstring>

#include "common/py/once.hpp"

namespace common::py {
namespace {

OnceSlot abc_sequence;

PyObject* abc_sequence_type() {
    // The callback yields a new reference, or null with the import or attribute error set. Callers
    // here do not release the result.
    return abc_sequence.get([]() -> PyObject* {
        PyObject* mod = PyImport_ImportModule("collections.abc");
        if (mod == nullptr) return nullptr;
        PyObject* seq = PyObject_GetAttrString(mod, "Sequence");
        Py_DECREF(mod);
        return seq;
    });
}

// Matching the type's name avoids importing numpy. Both spellings are needed because the name
// differs between numpy releases.
bool is_numpy_bool(PyObject* obj) {
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

bool from_py(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return set_not_instance(obj, "str");
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied below. The explicit size keeps
    // embedded null characters.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    // A string that must grow is built at the exact size (growing in place
    // would round a short string's room up to twice its inline capacity).
    if (static_cast<std::size_t>(size) > out.capacity()) {
        out = std::string(data, static_cast<std::size_t>(size));
    } else {
        out.assign(data, static_cast<std::size_t>(size));
    }
    return true;
}

bool from_py(PyObject* obj, std::int64_t& out) {
    long long v;
    // None is refused up front so that the error names the expected type and is not the one
    // PyNumber_Index would raise.
    if (obj == Py_None) return set_not_instance(obj, "int");
    if (PyLong_Check(obj)) {
        v = PyLong_AsLongLong(obj);
    } else {
        PyObject* index = PyNumber_Index(obj);
        if (index == nullptr) return false;
        v = PyLong_AsLongLong(index);
        Py_DECREF(index);
    }
    // -1 is both a valid value and the error mark, so only a pending exception tells them apart.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool from_py(PyObject* obj, std::int32_t& out) {
    std::int64_t v;
    if (!from_py(obj, v)) return false;
    // 2147483647 passes and 2147483648 fails here; a value beyond 64 bits has already failed in
    // the call above.
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

bool from_py(PyObject* obj, std::uint32_t& out) {
    std::int64_t v;
    if (!from_py(obj, v)) return false;
    if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool from_py_bytes(PyObject* obj, std::string& out) {
    if (PyBytes_Check(obj)) {
        out.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
        return true;
    }
    if (PyByteArray_Check(obj)) {
        out.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
        return true;
    }
    // This must come before the sequence check, which a str would pass.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(obj)) return set_not_instance(obj, "Sequence");
    // Items gather in a local string, so a bad item halfway leaves out untouched.
    std::string result;
    result.reserve(static_cast<std::size_t>(reserve_hint(obj)));
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) return false;
    while (PyObject* item = PyIter_Next(it)) {
        std::int64_t v;
        bool ok = from_py(item, v);
        Py_DECREF(item);
        // v is set only when ok is true, hence the order of the test.
        if (ok && (v < 0 || v > 255)) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            ok = false;
        }
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        result.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    }
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on an error, so the pending exception decides.
    if (PyErr_Occurred()) return false;
    out = std::move(result);
    return true;
}

bool from_py(PyObject* obj, bool& out) {
    // True and False are singletons, so identity is enough, and integers such as 1 are refused.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return set_not_instance(obj, "bool");
}

PyObject* to_py(std::string_view text) {
    // Native texts are UTF-8; a malformed byte must never fail a read.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool check_list_argument(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    // The cheap check settles most objects; only the rest need the abstract class, whose instance
    // test can itself fail with an error.
    if (PySequence_Check(obj)) return true;
    PyObject* seq = abc_sequence_type();
    if (seq == nullptr) return false;
    int is = PyObject_IsInstance(obj, seq);
    if (is < 0) return false;
    if (is == 0) return set_not_instance(obj, "Sequence");
    return true;
}

// The cap keeps a wrong or huge hint from forcing a large allocation: a hint of 1000000 reserves
// 4096.
Py_ssize_t reserve_hint(PyObject* obj) {
    Py_ssize_t n = PyObject_LengthHint(obj, 0);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return n < kMaxReserve ? n : kMaxReserve;
}

}  // namespace common::py
