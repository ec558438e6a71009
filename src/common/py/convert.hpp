// Conversions of Python values to and from native values. Every `from_py`
// returns false with a Python error set: a TypeError naming the object's type
// and the expected one (callers name the argument), or the interpreter's own
// OverflowError or UnicodeEncodeError, which callers pass on unchanged.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/py/errors.hpp"

namespace common::py {

// Most storage reserved ahead from a length that a Python object reports;
// beyond it the container grows while items arrive.
inline constexpr Py_ssize_t kMaxReserve = 4096;

// A str or str subclass, as UTF-8; a lone surrogate fails with the
// interpreter's UnicodeEncodeError.
bool from_py(PyObject* obj, std::string& out);
// An int (bool included) or any object with `__index__`, within the signed
// 64-bit range (else the interpreter's OverflowError).
bool from_py(PyObject* obj, std::int64_t& out);
// As the 64-bit form; a value beyond the signed 32-bit range but within 64
// bits fails with OverflowError "out of range integral type conversion
// attempted".
bool from_py(PyObject* obj, std::int32_t& out);
// As the 64-bit form, within 0 to 4294967295 (else OverflowError "out of
// range integral type conversion attempted").
bool from_py(PyObject* obj, std::uint32_t& out);
// True or False, or numpy's bool scalar by its truth value; nothing else.
bool from_py(PyObject* obj, bool& out);
// A byte string: a bytes or bytearray object (or subclass) copied whole; a
// str refused; any other sequence read item by item, each an int (or
// `__index__`) from 0 to 255 (else OverflowError "out of range integral type
// conversion attempted"); anything else refused. The sequence's own errors
// pass unchanged.
bool from_py_bytes(PyObject* obj, std::string& out);

// Native to Python: new references, nullptr with an error set.
PyObject* to_py(std::string_view text);
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py_bytes(std::string_view bytes) {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}
inline PyObject* to_py(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

// Checks that `obj` may be read as a list: not a str, and a sequence (the
// interpreter's sequence check, or an instance of collections.abc.Sequence).
// Sets the binding layer's TypeError otherwise.
bool check_list_argument(PyObject* obj);

// How much to reserve for a sequence: its length hint, capped; 0 when the
// object cannot tell (the error of asking is discarded).
Py_ssize_t reserve_hint(PyObject* obj);

// Extracts a list: `check_list_argument`, then iterates once, calling
// `item(PyObject*) -> bool` for every element in order; the first failure
// (of the iterator or of an item) ends it.
template <class Item>
bool for_each_item(PyObject* obj, Item&& item) {
    if (!check_list_argument(obj)) return false;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Plain lists and tuples iterate by index (their iteration cannot be
        // changed); an item's conversion may shrink a list, so re-read the size.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            PyObject* element = PySequence_Fast_GET_ITEM(obj, i);
            Py_INCREF(element);
            bool ok = item(element);
            Py_DECREF(element);
            if (!ok) return false;
        }
        return true;
    }
    PyObject* it = PyObject_GetIter(obj);
    if (it == nullptr) return false;
    while (PyObject* element = PyIter_Next(it)) {
        bool ok = item(element);
        Py_DECREF(element);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
    }
    Py_DECREF(it);
    return !PyErr_Occurred();
}

template <class T>
bool from_py_list(PyObject* obj, std::vector<T>& out) {
    std::vector<T> result;
    if (!check_list_argument(obj)) return false;
    result.reserve(static_cast<std::size_t>(reserve_hint(obj)));
    bool ok = for_each_item(obj, [&](PyObject* element) {
        T value{};
        if (!from_py(element, value)) return false;
        result.push_back(std::move(value));
        return true;
    });
    if (ok) out = std::move(result);
    return ok;
}

// A new list of `convert(value)` for each value, in order; the first
// failed conversion releases the list and fails.
template <class T, class Convert>
PyObject* to_py_list(const std::vector<T>& values, Convert convert) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = convert(values[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

template <class T>
PyObject* to_py_list(const std::vector<T>& values) {
    return to_py_list(values, [](const T& v) { return to_py(v); });
}

// A dict or dict subclass of str to str, inserted through `put(key, value)`
// in the dict's own order; the first key or value that is not a str fails.
template <class Put>
bool for_each_str_entry(PyObject* obj, Put&& put) {
    if (!PyDict_Check(obj)) return set_not_instance(obj, "dict");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    std::string k, v;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!from_py(key, k) || !from_py(value, v)) return false;
        put(std::move(k), std::move(v));
    }
    return true;
}

// A dict or dict subclass with str keys, visited in the dict's own order:
// `put(std::string&& key, PyObject* value) -> bool` converts each value; the
// first key that is not a str, or the first failing value, fails the whole.
template <class Put>
bool for_each_str_key(PyObject* obj, Put&& put) {
    if (!PyDict_Check(obj)) return set_not_instance(obj, "dict");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        std::string k;
        if (!from_py(key, k)) return false;
        Py_INCREF(value);  // a value's conversion may run code that changes the dict
        bool ok = put(std::move(k), value);
        Py_DECREF(value);
        if (!ok) return false;
    }
    return true;
}

// Any map-like container of string pairs (std::map and the like).
// A map that takes all its entries at once (`assign_entries`) gets them so.
template <class Map>
bool from_py_str_map(PyObject* obj, Map& out) {
    Map result;
    bool ok;
    if constexpr (requires(std::pair<std::string, std::string>* e) { result.assign_entries(e, std::size_t{0}); }) {
        std::vector<std::pair<std::string, std::string>> entries;
        if (PyDict_Check(obj)) entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(obj)));
        ok = for_each_str_entry(obj, [&](std::string&& k, std::string&& v) {
            entries.emplace_back(std::move(k), std::move(v));
        });
        if (ok) result.assign_entries(entries.data(), entries.size());
    } else {
        ok = for_each_str_entry(obj, [&](std::string&& k, std::string&& v) {
            result.insert_or_assign(std::move(k), std::move(v));
        });
    }
    if (ok) out = std::move(result);
    return ok;
}

// A new dict of `key_of(e): value_of(e)` for each entry, in order; the
// first failed conversion releases the dict and fails.
template <class Entries, class Key, class Value>
PyObject* to_py_dict(const Entries& entries, Key key_of, Value value_of) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    for (const auto& e : entries) {
        PyObject* key = key_of(e);
        PyObject* value = key ? value_of(e) : nullptr;
        if (value == nullptr || PyDict_SetItem(dict, key, value) < 0) {
            Py_XDECREF(key);
            Py_XDECREF(value);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(key);
        Py_DECREF(value);
    }
    return dict;
}

template <class Map>
PyObject* to_py_str_map(const Map& map) {
    return to_py_dict(map, [](const auto& kv) { return to_py(std::string_view(kv.first)); },
                      [](const auto& kv) { return to_py(std::string_view(kv.second)); });
}

}  // namespace common::py
