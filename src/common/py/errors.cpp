/*
 * Sets the Python errors that the binding code reports, several of them with a fixed failure value
 * so that a caller can set an error and return in one statement. name_argument_error differs: it
 * rewrites an error that must already be set when it is called.
 */
#include "common/py/errors.hpp"

namespace common::py {

bool set_not_instance(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return false;
    }
    PyObject* qual = PyType_GetQualName(Py_TYPE(obj));
    if (qual == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qual, expected);
    Py_DECREF(qual);
    return false;
}

bool name_argument_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type, *cause, *tb;
    PyErr_Fetch(&type, &cause, &tb);
    PyErr_NormalizeException(&type, &cause, &tb);
    if (tb != nullptr) PyException_SetTraceback(cause, tb);
    // `cause` is kept, as it becomes the cause of the new error; the type and traceback are no
    // longer needed.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject* text = PyObject_Str(cause);
    if (text == nullptr) {
        Py_DECREF(cause);
        return false;
    }
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
    Py_DECREF(text);
    PyObject* err = message ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
    Py_XDECREF(message);
    // When the new error cannot be built, the failure that stopped it stays set instead of the
    // first error.
    if (err == nullptr) {
        Py_DECREF(cause);
        return false;
    }
    PyException_SetCause(err, cause);  // steals `cause`
    PyErr_SetObject(PyExc_TypeError, err);
    Py_DECREF(err);
    return false;
}

int refuse_delete(const char* attribute) {
    PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'", attribute);
    return -1;
}

void set_busy_for_read() {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

void set_busy_for_write() {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace common::py
