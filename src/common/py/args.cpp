/*
 * Sorts the arguments of a Python call into one slot per parameter and raises TypeError when they
 * do not fit. Both bind forms clear the slots, refuse surplus positionals, store the positionals,
 * place the keywords and finally look for missing parameters. The order matters: a keyword is
 * recognised as a duplicate only because its slot is already filled. Keyword lookup shares the
 * interned names cached in the signature, which are built on the first call that passes keywords.
 * The slots hold borrowed references, so the caller's arguments must outlive their use.
 */
#include "common/py/args.hpp"

#include <string>
#include <vector>

namespace common::py {
namespace {

// The array is published in sig.keys only once complete. If a name cannot be made, the earlier
// ones are released and the next call starts afresh.
bool ensure_keys(const Signature& sig) {
    if (sig.keys != nullptr) return true;
    auto** keys = new PyObject*[sig.count > 0 ? sig.count : 1]();
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        keys[i] = PyUnicode_InternFromString(sig.names[i]);
        if (keys[i] == nullptr) {
            for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(keys[j]);
            delete[] keys;
            return false;
        }
    }
    sig.keys = keys;  // kept for the life of the process
    return true;
}

// Returns false in every case, so bind can return its result directly. The range wording is used
// when some parameters are optional: one required of three gives "from 1 to 3".
bool too_many(const Signature& sig, Py_ssize_t given) {
    if (sig.required == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     sig.callable, sig.count, sig.count == 1 && !sig.positional_wording ? "" : "s", given,
                     given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zd to %zd positional arguments but %zd %s given",
                     sig.callable, sig.required, sig.count, given, given == 1 ? "was" : "were");
    }
    return false;
}

// Tries identity first, since keyword names written in source code are usually interned, and
// compares text only if that fails. Returns -1 for an unknown name and -2 for a key that is not a
// str, which PyUnicode_Compare could not take.
Py_ssize_t find_key(const Signature& sig, PyObject* key) {
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (sig.keys[i] == key) return i;
    }
    if (!PyUnicode_Check(key)) return -2;
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_Compare(sig.keys[i], key) == 0) return i;
    }
    return -1;
}

bool put_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
    Py_ssize_t i = find_key(sig, key);
    if (i == -2) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.callable);
        return false;
    }
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     sig.callable, key);
        return false;
    }
    // The slot may have been filled by a positional argument or by an earlier keyword.
    if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.callable,
                     sig.names[i]);
        return false;
    }
    out[i] = value;
    return true;
}

// Collects every missing name before raising, so one error lists them all.
bool check_required(const Signature& sig, PyObject** out) {
    std::vector<const char*> names;
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) names.push_back(sig.names[i]);
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    if (n == 0) return true;
    std::string missing;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (!sig.positional_wording) {
                missing += ", ";
            } else if (n == 2) {
                missing += " and ";
            } else {
                // Three names give 'a', 'b', and 'c'.
                missing += i + 1 == n ? ", and " : ", ";
            }
        }
        missing += "'";
        missing += names[i];
        missing += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required %sargument%s: %s", sig.callable, n,
                 sig.positional_wording ? "positional " : "", n == 1 ? "" : "s", missing.c_str());
    return false;
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, size_t nargsf, PyObject* kwnames,
          PyObject** out) {
    // The macro strips the flag bit that a vectorcall may carry in nargsf; the raw value is not a
    // count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
    if (nargs > sig.count) return too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        if (!ensure_keys(sig)) return false;
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positionals in the same array: with two positionals, the
            // first keyword's value is args[2].
            if (!put_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_required(sig, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
    if (nargs > sig.count) return too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    // An empty dict is skipped, so it does not cause the interned names to be built.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        if (!ensure_keys(sig)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!put_keyword(sig, key, value, out)) return false;
        }
    }
    return check_required(sig, out);
}

}  // namespace common::py
