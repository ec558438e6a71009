// Test-only module `_control_plane_testing`: the control-plane family's
// generated tables (proto/control_plane/) through the shared engines, for
// tests/test_control_plane_family.py. Messages are named by their full name
// and found in the family's index; the binary codec decodes with the
// family's wire dialect. Every failure raises ValueError with its text.
//
//   binary(name, data) -> bytes    decoded and encoded again
//   json_of(name, data) -> str     decoded, then written as JSON
//   read_json(name, text) -> bytes the JSON record read, then encoded
//   debug_of_json(name, text) -> str   the JSON record read, its debug text
//   equal_json(name, a, b) -> bool     two JSON records read, compared
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/model/engine.hpp"
#include "common/wire/codec.hpp"
#include "control_plane/index.gen.hpp"

namespace {

namespace wire = common::wire;
namespace m = common::model;

struct Deleter {
    const m::MessageTable* t;
    void operator()(void* p) const { t->ops->destroy(p); }
};
using Owned = std::unique_ptr<void, Deleter>;

const m::MessageTable* table_of(PyObject* name) {
    const char* n = PyUnicode_AsUTF8(name);
    if (n == nullptr) return nullptr;
    const auto& index = sdk_gen::control_plane_index;
    for (std::uint32_t i = 0; i < index.message_count; ++i) {
        if (index.messages[i]->full_name == n) return index.messages[i];
    }
    PyErr_Format(PyExc_ValueError, "no message %s in the control-plane family", n);
    return nullptr;
}

// The message named by args[0], decoded from the bytes args[1].
Owned decoded(PyObject* const* args, Py_ssize_t n) {
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (name, data)");
        return Owned(nullptr, Deleter{nullptr});
    }
    const m::MessageTable* t = table_of(args[0]);
    char* data;
    Py_ssize_t size;
    if (t == nullptr || PyBytes_AsStringAndSize(args[1], &data, &size) < 0) return Owned(nullptr, Deleter{nullptr});
    Owned msg(t->ops->create(), Deleter{t});
    std::string error;
    if (!wire::merge(std::string_view(data, static_cast<std::size_t>(size)), msg.get(), *t,
                     sdk_gen::control_plane_wire_dialect, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return Owned(nullptr, Deleter{nullptr});
    }
    return msg;
}

PyObject* encoded(const Owned& msg) {
    std::string out;
    wire::encode(msg.get(), *msg.get_deleter().t, out);
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* binary(PyObject*, PyObject* const* args, Py_ssize_t n) {
    Owned msg = decoded(args, n);
    return msg ? encoded(msg) : nullptr;
}

PyObject* json_of(PyObject*, PyObject* const* args, Py_ssize_t n) {
    Owned msg = decoded(args, n);
    if (!msg) return nullptr;
    std::string out, error;
    if (!m::write_json(out, msg.get(), *msg.get_deleter().t, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return nullptr;
    }
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// The record named by `name` read from the whole JSON text (the entries'
// rule: one value, then only whitespace).
Owned read_text(PyObject* name, PyObject* text_obj) {
    const m::MessageTable* t = table_of(name);
    if (t == nullptr) return Owned(nullptr, Deleter{nullptr});
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(text_obj, &size);
    if (text == nullptr) return Owned(nullptr, Deleter{nullptr});
    Owned msg(t->ops->create(), Deleter{t});
    common::json::Reader r(std::string_view(text, static_cast<std::size_t>(size)), t->dialect->depth_budget);
    if (!common::json::read_record(r, *t, msg.get()) || !r.finish()) {
        PyErr_SetString(PyExc_ValueError, r.take_error().text().c_str());
        return Owned(nullptr, Deleter{nullptr});
    }
    return msg;
}

PyObject* read_json(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (name, text)");
        return nullptr;
    }
    Owned msg = read_text(args[0], args[1]);
    return msg ? encoded(msg) : nullptr;
}

PyObject* debug_of_json(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (name, text)");
        return nullptr;
    }
    Owned msg = read_text(args[0], args[1]);
    if (!msg) return nullptr;
    std::string out = m::debug_text(msg.get(), *msg.get_deleter().t);
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* equal_json(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 3) {
        PyErr_SetString(PyExc_TypeError, "expected (name, a, b)");
        return nullptr;
    }
    Owned a = read_text(args[0], args[1]);
    if (!a) return nullptr;
    Owned b = read_text(args[0], args[2]);
    if (!b) return nullptr;
    return PyBool_FromLong(m::equal(a.get(), b.get(), *a.get_deleter().t));
}

PyMethodDef kFunctions[] = {
    {"binary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binary)), METH_FASTCALL, nullptr},
    {"json_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(json_of)), METH_FASTCALL, nullptr},
    {"read_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_json)), METH_FASTCALL, nullptr},
    {"debug_of_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(debug_of_json)), METH_FASTCALL,
     nullptr},
    {"equal_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(equal_json)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_control_plane_testing", nullptr, -1, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__control_plane_testing() { return PyModule_Create(&kModule); }
