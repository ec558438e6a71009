// Test-only module `_wire_testing`: the binary codec engine over the probe
// schema's `Everything` (proto/probe/v1/wire.proto), for the round trips
// against google.protobuf in tests/test_wire_codec.py and for
// bench/wire_codec.py. A decode error raises ValueError with its text.
#include <Python.h>

#include <string>
#include <string_view>

#include "common/wire/codec.hpp"
#include "probe/probe/v1/wire.gen.hpp"

namespace {

using probe::v1::Everything;
namespace wire = common::wire;

// PyCapsule_GetPointer compares this name before handing back the pointer, so creation, reading
// and destruction must all use it. A capsule stores the pointer to the name without copying it,
// hence a string with static lifetime.
const char* const kCapsule = "wire_testing.Everything";

// The view borrows the bytes object's own buffer and is good while that object lives. Passing a
// size pointer lets data with embedded zero bytes through at full length.
bool bytes_of(PyObject* obj, std::string_view& out) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// Names match exactly, including case. `out` is written on success alone, so callers must not read
// it after false.
bool dialect_of(PyObject* obj, const wire::Dialect*& out) {
    const char* name = PyUnicode_AsUTF8(obj);
    if (name == nullptr) return false;
    std::string_view n(name);
    if (n == "file") {
        out = &wire::kFileServiceDialect;
    } else if (n == "scheduler") {
        out = &wire::kSchedulerDialect;
    } else {
        PyErr_SetString(PyExc_ValueError, "dialect must be 'file' or 'scheduler'");
        return false;
    }
    return true;
}

// Reads (data, dialect) arguments and decodes; false with ValueError set.
bool decode_args(PyObject* const* args, Py_ssize_t n, Everything& m) {
    // METH_FASTCALL hands over a bare array, so the count has to be checked before args[0] and
    // args[1] are read. A wrong count or argument type gives TypeError, an unknown dialect
    // ValueError.
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "expected (data, dialect)");
        return false;
    }
    std::string_view data;
    const wire::Dialect* d;
    // The short circuit keeps the first exception: the dialect is not looked at once the data has
    // failed.
    if (!bytes_of(args[0], data) || !dialect_of(args[1], d)) return false;
    std::string error;
    if (!wire::merge(data, m, *d, error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return false;
    }
    return true;
}

PyObject* to_bytes(const std::string& s) {
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// roundtrip(data, dialect) -> the decoded message encoded again.
PyObject* roundtrip(PyObject*, PyObject* const* args, Py_ssize_t n) {
    Everything m;
    if (!decode_args(args, n, m)) return nullptr;
    return to_bytes(wire::encode(m));
}

// decode(data, dialect) -> None (the message is dropped).
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t n) {
    Everything m;
    if (!decode_args(args, n, m)) return nullptr;
    Py_RETURN_NONE;
}

// message(data, dialect) -> a capsule holding the decoded message.
PyObject* message(PyObject*, PyObject* const* args, Py_ssize_t n) {
    // On the heap because the capsule outlives this call. Until PyCapsule_New succeeds this
    // function owns the message and frees it on both failure paths.
    auto* m = new Everything();
    if (!decode_args(args, n, *m)) {
        delete m;
        return nullptr;
    }
    // From here the capsule owns the message, and this destructor deletes it when the last
    // reference goes.
    PyObject* c = PyCapsule_New(m, kCapsule, [](PyObject* cap) {
        delete static_cast<Everything*>(PyCapsule_GetPointer(cap, kCapsule));
    });
    if (c == nullptr) delete m;
    return c;
}

// encode(capsule) -> bytes (written straight into the bytes object).
PyObject* encode(PyObject*, PyObject* cap) {
    auto* m = static_cast<Everything*>(PyCapsule_GetPointer(cap, kCapsule));
    if (m == nullptr) return nullptr;
    PyObject* out = nullptr;
    // The encoder passes the size it needs and gets back the memory to write to. The lambda
    // captures nothing, so the new object travels out through `context`, which is &out. The bytes
    // start uninitialised; a failed allocation returns null with the Python error set.
    auto place = [](std::size_t n, void* context) -> char* {
        auto* o = static_cast<PyObject**>(context);
        *o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        return *o ? PyBytes_AS_STRING(*o) : nullptr;
    };
    if (!wire::encode_to(m, probe::v1::Everything_message_table, place, &out)) return nullptr;
    return out;
}

// encoded_size(capsule) -> int.
PyObject* encoded_size(PyObject*, PyObject* cap) {
    auto* m = static_cast<Everything*>(PyCapsule_GetPointer(cap, kCapsule));
    if (m == nullptr) return nullptr;
    return PyLong_FromUnsignedLong(wire::encoded_size(m, probe::v1::Everything_message_table));
}

// The METH_FASTCALL functions take an array and a count, so they are cast through a plain function
// pointer to fit the table; METH_O functions already have the right signature. The null entry ends
// the table.
PyMethodDef kFunctions[] = {
    {"roundtrip", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(roundtrip)), METH_FASTCALL, nullptr},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)), METH_FASTCALL, nullptr},
    {"message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(message)), METH_FASTCALL, nullptr},
    {"encode", encode, METH_O, nullptr},
    {"encoded_size", encoded_size, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 means the module keeps no per-module state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_wire_testing", nullptr, -1, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Import looks for PyInit_ plus the module name, so the leading underscore of `_wire_testing`
// makes the double one here.
PyMODINIT_FUNC PyInit__wire_testing() { return PyModule_Create(&kModule); }
