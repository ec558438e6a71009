/*
 * Holds each reply message in place behind a Python object header and exposes it through getters.
 * One table of class descriptors drives everything: `make` moves a message into a new object,
 * `get_field` finds its fields by table row and offset, and `result_dealloc` destroys it through a
 * type-erased function. Both registration and wrapping fetch the type object from the descriptor's
 * slot, and an object's class is later found by comparing its type with those slots.
 */
#include "file-service-client-py/results.hpp"

#include "common/model/table.hpp"
#include "common/py/convert.hpp"
#include "common/py/module.hpp"
#include "common/py/once.hpp"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace file_service_client_py::results {

namespace {

using common::model::Cardinality;
using common::model::FieldInfo;
using common::model::FieldType;
using common::model::MessageTable;

struct ResultObject {
    PyObject_HEAD
};

struct ClassDesc {
    const char* qualified;
    const MessageTable* table;
    std::size_t size;
    std::size_t align;
    void (*destroy)(void*);
    common::py::OnceSlot type;
    // CPython keeps pointers into this array rather than copying it, so it must stay unchanged for
    // as long as the type lives.
    std::vector<PyGetSetDef> getset;  // made with the type
};

template <class M>
void destroy_message(void* p) {
    static_cast<M*>(p)->~M();
}

template <class M>
ClassDesc desc(const char* qualified) {
    return ClassDesc{qualified, &message_table(static_cast<const M*>(nullptr)), sizeof(M), alignof(M),
                     &destroy_message<M>, {}, {}};
}

// In registration order.
enum Index { kUpload, kFile, kDirectory, kEntry, kList, kCount };
// The order must match `Index`: `make` picks the size, offset and destructor by that number alone.
ClassDesc classes[kCount] = {
    desc<fs::UploadFileResponse>("builtins.UploadFileResponse"),
    desc<fs::FileMetadata>("builtins.FileMetadata"),
    desc<fs::DirectoryMetadata>("builtins.DirectoryMetadata"),
    desc<fs::DirectoryEntry>("builtins.DirectoryEntry"),
    desc<fs::ListDirectoryContentsResponse>("builtins.ListDirectoryContentsResponse"),
};

// Rounds the header size up to the message's alignment: a 16-byte header with alignment 8 gives
// (16 + 7) / 8 * 8 = 16, and with alignment 32 gives 47 / 32 * 32 = 32.
std::size_t message_offset(const ClassDesc& c) {
    return (sizeof(ResultObject) + c.align - 1) / c.align * c.align;
}

void* message_of(PyObject* self, const ClassDesc& c) {
    return reinterpret_cast<char*>(self) + message_offset(c);
}

// An exact type match is enough because the types allow no subclasses, and a slot is filled before
// its first object exists.
const ClassDesc& class_of(PyObject* self) {
    for (const ClassDesc& c : classes) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(self)) == c.type.peek()) return c;
    }
    return classes[kUpload];  // unreachable: getters belong to these types only
}

// The message goes first, while its memory is still valid. The type is read before `tp_free`
// because `self` is gone afterwards, and its reference is dropped last: each instance of a heap
// type holds one.
void result_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    const ClassDesc& c = class_of(self);
    c.destroy(message_of(self, c));
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* get_field(PyObject* self, void* closure) {
    const FieldInfo& row = *static_cast<const FieldInfo*>(closure);
    const ClassDesc& c = class_of(self);
    const char* at = static_cast<const char*>(message_of(self, c)) + row.offset;
    try {
        switch (row.type) {
            case FieldType::String:
                if (row.has_presence()) {
                    const auto& v = *reinterpret_cast<const std::optional<std::string>*>(at);
                    return v ? common::py::to_py(*v) : Py_NewRef(Py_None);
                }
                return common::py::to_py(*reinterpret_cast<const std::string*>(at));
            case FieldType::Int64:
                return common::py::to_py(*reinterpret_cast<const std::int64_t*>(at));
            case FieldType::Bool:
                return common::py::to_py(*reinterpret_cast<const bool*>(at));
            case FieldType::Message:
                // `wrap_entries` consumes its argument, so it gets a copy and the stored list
                // stays whole for the next read.
                if (row.card == Cardinality::Repeated && row.message == classes[kEntry].table) {
                    return wrap_entries(std::vector<fs::DirectoryEntry>(
                        *reinterpret_cast<const std::vector<fs::DirectoryEntry>*>(at)));
                }
                break;
            default:
                break;
        }
        PyErr_Format(PyExc_SystemError, "unsupported result field %s", std::string(row.name).c_str());
        return nullptr;
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

PyObject* make_type(ClassDesc& c) {
    c.getset.clear();
    for (std::uint32_t i = 0; i < c.table->field_count; ++i) {
        const FieldInfo& row = c.table->fields[i];
        c.getset.push_back(PyGetSetDef{row.name.data(), &get_field, nullptr, nullptr,
                                       const_cast<FieldInfo*>(&row)});
    }
    // The null row ends the array. Its address is taken below only after this last push, since
    // growth may move the rows.
    c.getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc)},
        {Py_tp_getset, c.getset.data()},
        {0, nullptr},
    };
    PyType_Spec spec{c.qualified, static_cast<int>(message_offset(c) + c.size), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return PyType_FromSpec(&spec);
}

PyObject* type_of(ClassDesc& c) {
    return c.type.get([&] { return make_type(c); });
}

template <class M>
PyObject* make(Index i, M&& m) {
    m.unknown_fields = {};
    ClassDesc& c = classes[i];
    PyObject* type = type_of(c);
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) return nullptr;
    new (message_of(obj, c)) M(std::move(m));
    return obj;
}

}  // namespace

bool register_classes(PyObject* module) {
    for (ClassDesc& c : classes) {
        PyObject* type = type_of(c);
        if (type == nullptr) return false;
        // Takes the part after the last dot, so "builtins.FileMetadata" is added as
        // "FileMetadata"; each qualified name needs a dot.
        const char* name = std::strrchr(c.qualified, '.') + 1;
        if (!common::py::add(module, name, type)) return false;
    }
    return true;
}

PyObject* wrap(fs::UploadFileResponse&& m) { return make(kUpload, std::move(m)); }
PyObject* wrap(fs::FileMetadata&& m) { return make(kFile, std::move(m)); }
PyObject* wrap(fs::DirectoryMetadata&& m) { return make(kDirectory, std::move(m)); }
PyObject* wrap(fs::DirectoryEntry&& m) { return make(kEntry, std::move(m)); }
PyObject* wrap(fs::ListDirectoryContentsResponse&& m) {
    // `make` clears only the outer message's unknown fields; the nested entries carry their own.
    for (auto& e : m.contents) e.unknown_fields = {};
    return make(kList, std::move(m));
}

PyObject* wrap_entries(std::vector<fs::DirectoryEntry>&& entries) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(entries.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyObject* item = wrap(std::move(entries[i]));
        if (item == nullptr) {
            // Dropping the list also releases the items already stored; the slots not yet filled
            // are null, which a list tolerates.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

}  // namespace file_service_client_py::results
