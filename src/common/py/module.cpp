#include "common/py/module.hpp"

#include <exception>
#include <new>

namespace common::py {

PyObject* abort_exception_type() {
    // Made on first need with the interpreter lock held; the lock serialises
    // the check, and nothing in between can release it.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        static const char doc[] =
            "Raised when the native code hits an internal fault. Derives from\n"
            "BaseException so that ordinary handlers do not swallow it.";
        type = PyErr_NewExceptionWithDoc("_client.NativeAbort", doc, PyExc_BaseException, nullptr);
    }
    return type;
}

void raise_abort(const std::string& message) {
    PyObject* type = abort_exception_type();
    if (type == nullptr) return;  // error already set
    PyErr_SetString(type, message.c_str());
}

void raise_from_current_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_abort(e.what());
    } catch (...) {
        // A thread ended during interpreter shutdown (`pthread_exit`) unwinds
        // with an exception of no C++ type, which must keep unwinding. It is
        // told apart by having no exception object: a handler of
        // `abi::__forced_unwind&` would bind its reference to none.
        if (!std::current_exception()) throw;
        raise_abort("native code raised an unknown exception");
    }
}

bool add(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return false;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    if (!PyList_Check(all)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'list'",
                     Py_TYPE(all)->tp_name);
        Py_DECREF(all);
        return false;
    }
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) {
        Py_DECREF(all);
        return false;
    }
    int present = PySequence_Contains(all, key);
    if (present < 0 || (present == 0 && PyList_Append(all, key) < 0)) {
        Py_DECREF(key);
        Py_DECREF(all);
        return false;
    }
    Py_DECREF(all);
    int rc = PyObject_SetAttr(module, key, value);
    Py_DECREF(key);
    return rc == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
    PyObject* modname = PyModule_GetNameObject(module);
    if (modname == nullptr) return false;
    PyObject* fn = PyCFunction_NewEx(def, module, modname);
    Py_DECREF(modname);
    if (fn == nullptr) return false;
    PyObject* fname = PyObject_GetAttrString(fn, "__name__");
    if (fname == nullptr) {
        Py_DECREF(fn);
        return false;
    }
    if (!PyUnicode_Check(fname)) {
        PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
        Py_DECREF(fname);
        Py_DECREF(fn);
        return false;
    }
    const char* n = PyUnicode_AsUTF8(fname);
    bool ok = n != nullptr && add(module, n, fn);
    Py_DECREF(fname);
    Py_DECREF(fn);
    return ok;
}

}  // namespace common::py
