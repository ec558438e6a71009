/*
 * Makes the exception class on the first get() and sets it with one text; when the class or the
 * text cannot be made, that failure stays set instead.
 */
#include "common/py/exception.hpp"

#include "common/py/convert.hpp"

namespace common::py {

PyObject* ExceptionClass::get() {
    return slot_.get([this] { return PyErr_NewExceptionWithDoc(name_, doc_, PyExc_Exception, nullptr); });
}

PyObject* ExceptionClass::raise(std::string_view message) {
    PyObject* cls = get();
    if (cls == nullptr) return nullptr;
    PyObject* text = to_py(message);
    if (text == nullptr) return nullptr;
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
    return nullptr;
}

}  // namespace common::py
