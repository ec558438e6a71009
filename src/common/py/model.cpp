/*
 * Exposes native messages as Python objects that hold the message inside their own memory.
 * make_type turns the fields of a message table into constructor parameters and attributes, with
 * one FieldSlot per field as the attribute's closure. Reads go through read_field under a read
 * guard and hand out copies; attribute writes go through convert into a Converted and then through
 * store under write access. Nested classes are found in a registry keyed by table address, which
 * bind_classes fills and make_type completes. New objects come from the wrap functions, and
 * model_dealloc hands finished ones to the reaper.
 */
#include "common/py/model.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/model/types.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/py/reaper.hpp"

namespace common::py {
namespace {

namespace m = common::model;
using m::Cardinality;
using m::FieldInfo;
using m::FieldType;
using m::MessageTable;
using m::Presence;

// The scalar C++ types that have Python conversions.
template <class T>
constexpr bool kPyScalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                           std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                           std::is_same_v<T, std::int64_t>;

ModelObject* head(PyObject* o) { return reinterpret_cast<ModelObject*>(o); }

// Rethrows the exception being handled, so it may be called only from inside a catch block;
// elsewhere `throw;` ends the process.
void raise_native_fault() {
    try {
        throw;
    } catch (...) {
        raise_from_current_exception();
    }
}

// ---- the registry of classes (filled with the interpreter lock held)

std::unordered_map<const void*, ModelClass*>& model_registry() {
    // Allocated once and not destroyed, so lookups do not depend on the order of destructors at
    // exit. The key is the table's address, so a class is found only by the very table it was
    // bound with.
    static auto* map = new std::unordered_map<const void*, ModelClass*>();
    return *map;
}
std::unordered_map<const void*, EnumClass*>& enum_registry() {
    static auto* map = new std::unordered_map<const void*, EnumClass*>();
    return *map;
}

// One attribute of a class: the field and the classes of its values,
// resolved once.
struct FieldSlot {
    const MessageTable* table;
    std::uint32_t index;
    ModelClass* nested = nullptr;
    EnumClass* enumeration = nullptr;
    // A copy of the field's entry, next to the rest (an attribute access
    // then reads one record instead of following the table).
    FieldInfo info{};

    const FieldInfo& field() const { return info; }
    // Resolved at first use and then kept in the slot, so a class may refer to one that is
    // registered later. A message without a class throws Abort, which the callers' catch blocks
    // turn into a Python error.
    ModelClass& nested_class() {
        if (nested == nullptr) {
            nested = class_of(*field().message);
            if (nested == nullptr)
                throw Abort("no Python class for message " + std::string(field().message->name));
        }
        return *nested;
    }
    // A map held as entry messages: the class of the entries' values.
    ModelClass& map_value_class() {
        if (nested == nullptr) {
            const MessageTable& entry = *field().message;
            if (entry.field_count != 2 || entry.fields[1].type != FieldType::Message)
                throw Abort("no Python class for the values of map " + std::string(field().name));
            nested = class_of(*entry.fields[1].message);
            if (nested == nullptr)
                throw Abort("no Python class for message " + std::string(entry.fields[1].message->name));
        }
        return *nested;
    }
    EnumClass& enum_class() {
        if (enumeration == nullptr) {
            enumeration = enum_class_of(*field().enumeration);
            if (enumeration == nullptr)
                throw Abort("no Python class for enum " + std::string(field().enumeration->name));
        }
        return *enumeration;
    }
};

using m::at;

// A map held as entry messages (key row 0, value row 1): its entries ordered
// by key (string keys; the order of the others is kept).
std::vector<const void*> entries_by_key(const void* msg, const FieldInfo& f) {
    // The result holds pointers into the message, good only while the message is neither changed
    // nor freed.
    const MessageTable& entry = *f.message;
    const void* list = m::field_ptr(msg, f);
    std::size_t n = entry.ops->list_size(list);
    std::vector<const void*> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = entry.ops->list_at(list, i);
    if (entry.fields[0].type == FieldType::String) {
        const FieldInfo& key = entry.fields[0];
        std::stable_sort(out.begin(), out.end(), [&](const void* a, const void* b) {
            return at<std::string>(a, key) < at<std::string>(b, key);
        });
    }
    return out;
}

// ---- reading a field

// A map of string keys to messages: a new dict of new objects holding copies.
PyObject* read_message_map(FieldSlot& slot, const void* msg) {
    const FieldInfo& f = slot.info;
    const MessageTable& entry = *f.message;
    if (entry.fields[0].type != FieldType::String) {
        PyErr_SetString(PyExc_SystemError, "unsupported field type");
        return nullptr;
    }
    ModelClass& c = slot.map_value_class();
    const FieldInfo& key_row = entry.fields[0];
    const FieldInfo& value_row = entry.fields[1];
    return to_py_dict(
        entries_by_key(msg, f), [&](const void* e) { return to_py(at<std::string>(e, key_row)); },
        [&](const void* e) {
            // An entry may lack its value message; it then reads as a copy of the default
            // instance, so the dict still has the key.
            const void* p = at<m::OptionalMessageStorage>(e, value_row).ptr;
            return wrap_copy(c, p ? p : value_row.message->ops->default_instance());
        });
}

// Bytes: a new bytes object (a list of them, or None when absent).
PyObject* read_bytes(const void* msg, const FieldInfo& f) {
    if (f.card == Cardinality::Repeated) {
        return to_py_list(at<std::vector<std::string>>(msg, f),
                          [](const std::string& v) { return to_py_bytes(v); });
    }
    if (f.presence == Presence::Explicit) {
        const auto& v = at<std::optional<std::string>>(msg, f);
        if (!v) Py_RETURN_NONE;
        return to_py_bytes(*v);
    }
    return to_py_bytes(at<std::string>(msg, f));
}

// Picks the conversion from the field's shape: oneof activity first, then map, bytes, message,
// enum and last the plain scalars. Messages come out as copies, so changing a nested object from
// Python does not change this message until it is assigned back. The caller holds read access.
PyObject* read_field(FieldSlot& slot, const void* msg) {
    const FieldInfo& f = slot.info;
    // A oneof member that is not the active one reads as None. With slot index 4 and active member
    // 2 the test is 2 != 4, so the member's storage is not touched.
    if (f.oneof >= 0 &&
        m::active_member(msg, *slot.table, static_cast<std::uint32_t>(f.oneof)) != static_cast<int>(slot.index)) {
        Py_RETURN_NONE;
    }
    if (f.card == Cardinality::Map) {
        if (f.message != nullptr) return read_message_map(slot, msg);
        return to_py_str_map(at<m::StringMap>(msg, f));
    }
    // Bytes lie in std::string like text, so they are handled before the scalar dispatch, which
    // goes by the C++ type.
    if (f.type == FieldType::Bytes) return read_bytes(msg, f);
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            ModelClass& c = slot.nested_class();
            const m::MessageOps& ops = *f.message->ops;
            const void* list = m::field_ptr(msg, f);
            std::size_t n = ops.list_size(list);
            PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
            if (out == nullptr) return nullptr;
            for (std::size_t i = 0; i < n; ++i) {
                PyObject* item = wrap_copy(c, ops.list_at(list, i));
                // The unset places of the list are NULL, so releasing it frees just the items made
                // so far.
                if (item == nullptr) {
                    Py_DECREF(out);
                    return nullptr;
                }
                PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
            }
            return out;
        }
        const void* p = at<m::OptionalMessageStorage>(msg, f).ptr;
        if (p == nullptr) Py_RETURN_NONE;
        return wrap_copy(slot.nested_class(), p);
    }
    if (f.type == FieldType::Enum) {
        if (f.presence == Presence::Explicit) {
            const auto& v = at<m::OptionalEnumStorage>(msg, f);
            // Stays empty when the field is unset, which lookup turns into None. A set number that
            // the enum does not know gives None too, while the form below falls back to the zero
            // value.
            std::optional<std::int64_t> n;
            if (v.set) n = v.number;
            return slot.enum_class().lookup(n);
        }
        return slot.enum_class().lookup(std::int64_t{at<m::OpenEnumStorage>(msg, f).number});
    }
    return m::with_scalar(f.type, [&]<class T>(std::type_identity<T>) -> PyObject* {
        if constexpr (kPyScalar<T>) {
            if (f.card == Cardinality::Repeated) {
                // Strings are the one repeated scalar with a conversion here; the others fall
                // through to the error at the end.
                if constexpr (std::is_same_v<T, std::string>) return to_py_list(at<std::vector<T>>(msg, f));
            } else if (f.presence == Presence::Explicit) {
                const auto& v = at<std::optional<T>>(msg, f);
                if (!v) Py_RETURN_NONE;
                return to_py(*v);
            } else {
                return to_py(at<T>(msg, f));
            }
        }
        PyErr_SetString(PyExc_SystemError, "unsupported field type");
        return nullptr;
    });
}

// ---- converting a Python value for a field, then storing it

// A converted value, held between conversion and storing so that a setter
// converts (which may run Python code) before it takes the object.
struct Converted {
    // Used for text and bytes fields alike. Which member is filled follows from the field's type
    // and cardinality, so store must get the same field that convert did.
    std::string text;
    // Holds enum numbers and all three integer types. An int64 covers the full uint32 range, so
    // 4294967295 comes back unchanged from the cast in store.
    std::int64_t integer = 0;
    bool flag = false;
    std::vector<std::string> strings;
    m::StringMap map;
    void* message = nullptr;                 // Message: owned, made by `message_ops`
    const m::MessageOps* message_ops = nullptr;
    void* list = nullptr;                    // MessageList: owned, made by `list_ops`
    const TypeOps* list_ops = nullptr;
    // A map held as entry messages: keys and owned values (made by
    // `entry_value_ops`), ordered by key.
    std::vector<std::pair<std::string, void*>> entries;
    const m::MessageOps* entry_value_ops = nullptr;

    Converted() = default;
    // A copy would own the same raw pointers and destroy them a second time.
    Converted(const Converted&) = delete;
    Converted& operator=(const Converted&) = delete;
    // Frees what was converted but not stored and, after a store, the old message or list that was
    // swapped in. set_attr declares its holder before taking write access, so on success this runs
    // after the access is released.
    ~Converted() {
        if (message != nullptr) message_ops->destroy(message);
        if (list != nullptr) list_ops->list_destroy(list);
        for (auto& e : entries) {
            if (e.second != nullptr) entry_value_ops->destroy(e.second);
        }
    }
};

// A dict of str keys to objects of the map's value class.
bool convert_message_map(FieldSlot& slot, PyObject* v, Converted& out) {
    const MessageTable& entry = *slot.field().message;
    if (entry.fields[0].type != FieldType::String) {
        PyErr_SetString(PyExc_SystemError, "unsupported field type");
        return false;
    }
    ModelClass& c = slot.map_value_class();
    // Set before any value is made, because the destructor needs it to free them.
    out.entry_value_ops = entry.fields[1].message->ops;
    if (PyDict_Check(v)) out.entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(v)));
    bool ok = for_each_str_key(v, [&](std::string&& key, PyObject* value) {
        // The pointer is in the list before the value exists: if create throws, the destructor
        // skips the null, and if extract_into fails, it frees the value.
        out.entries.emplace_back(std::move(key), nullptr);
        void*& copy = out.entries.back().second;
        copy = out.entry_value_ops->create();
        return extract_into(c, value, copy);
    });
    if (!ok) return false;
    // (The keys come from one dict: no two are equal.)
    std::sort(out.entries.begin(), out.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

void store_message_map(void* p, const FieldInfo& f, Converted& c) {
    const MessageTable& entry = *f.message;
    // Replaces the whole map; old entries are not merged with the new ones.
    entry.ops->list_clear(p);
    if (entry.ops->list_reserve != nullptr) entry.ops->list_reserve(p, c.entries.size());
    for (auto& [key, value] : c.entries) {
        void* e = entry.ops->list_append(p);
        at<std::string>(e, entry.fields[0]) = std::move(key);
        auto& holder = at<m::OptionalMessageStorage>(e, entry.fields[1]);
        // The appended entry may come with a value message already in place, which must be freed
        // before its pointer is overwritten.
        if (holder.ptr != nullptr) entry.fields[1].message->ops->destroy(holder.ptr);
        // Leaves null in the holder, so the message has one owner and Converted does not free it
        // as well.
        holder.ptr = std::exchange(value, nullptr);
    }
}

// Converts a value other than None. False with a Python error set.
bool convert(FieldSlot& slot, PyObject* v, Converted& out) {
    // Fills the member of `out` that matches the field and touches no target message, so a failure
    // leaves the target as it was.
    const FieldInfo& f = slot.field();
    if (f.card == Cardinality::Map) {
        if (f.message != nullptr) return convert_message_map(slot, v, out);
        return from_py_str_map(v, out.map);
    }
    if (f.type == FieldType::Bytes) {
        if (f.card != Cardinality::Repeated) return from_py_bytes(v, out.text);
        if (!check_list_argument(v)) return false;
        std::vector<std::string> list;
        list.reserve(static_cast<std::size_t>(reserve_hint(v)));
        bool ok = for_each_item(v, [&](PyObject* item) {
            list.emplace_back();
            return from_py_bytes(item, list.back());
        });
        if (ok) out.strings = std::move(list);
        return ok;
    }
    if (f.type == FieldType::Message) {
        ModelClass& c = slot.nested_class();
        if (f.card == Cardinality::Repeated) {
            if (!check_list_argument(v)) return false;
            // The ops are stored before the list is created, so the destructor can free a list
            // left half-filled by a bad item.
            out.list_ops = &c.ops();
            out.list = out.list_ops->list_create();
            out.list_ops->list_reserve(out.list, static_cast<std::size_t>(reserve_hint(v)));
            void* list = out.list;
            // Each item is copied straight into its place in the list.
            return for_each_item(v, [&](PyObject* item) { return extract_append(c, item, list); });
        }
        out.message_ops = f.message->ops;
        out.message = out.message_ops->create();
        return extract_into(c, v, out.message);
    }
    if (f.type == FieldType::Enum) {
        std::int32_t n;
        if (!slot.enum_class().read(v, n)) return false;
        out.integer = n;
        return true;
    }
    return m::with_scalar(f.type, [&]<class T>(std::type_identity<T>) -> bool {
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) return from_py_list(v, out.strings);
            return from_py(v, out.text);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (f.card != Cardinality::Repeated) return from_py(v, out.flag);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            if (f.card != Cardinality::Repeated) {
                std::int32_t n;
                if (!from_py(v, n)) return false;
                out.integer = n;
                return true;
            }
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            if (f.card != Cardinality::Repeated) {
                std::uint32_t n;
                if (!from_py(v, n)) return false;
                out.integer = n;
                return true;
            }
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (f.card != Cardinality::Repeated) return from_py(v, out.integer);
        }
        // Reached by repeated bool and integer fields, and by scalar types without a branch above.
        PyErr_SetString(PyExc_SystemError, "unsupported field type");
        return false;
    });
}

// Moves a converted value into the field. It has no failure result, as convert has already refused
// the field shapes that are not handled here. set_attr must hold write access around it;
// init_field takes none, since it works on a fresh message.
void store(const MessageTable& t, std::uint32_t index, void* msg, Converted& c) {
    const FieldInfo& f = t.fields[index];
    // read_field shows a oneof member only while it is active, so a member has to be selected here
    // and not just written to.
    void* p = f.oneof >= 0 ? m::select_member(msg, t, index) : m::field_ptr(msg, f);
    const bool optional = f.presence == Presence::Explicit;
    if (f.card == Cardinality::Map) {
        if (f.message != nullptr) {
            store_message_map(p, f, c);
        } else {
            static_cast<m::StringMap*>(p)->swap(c.map);
        }
        return;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            // The old list ends up in the holder and is destroyed with it, after the field already
            // has its new value.
            c.list_ops->list_swap(p, c.list);
        } else {
            // The field takes the converted message; the holder drops the old one.
            std::swap(static_cast<m::OptionalMessageStorage*>(p)->ptr, c.message);
        }
        return;
    }
    if (f.type == FieldType::Enum) {
        if (optional) {
            auto* e = static_cast<m::OptionalEnumStorage*>(p);
            e->number = static_cast<std::int32_t>(c.integer);
            e->set = true;
        } else {
            static_cast<m::OpenEnumStorage*>(p)->number = static_cast<std::int32_t>(c.integer);
        }
        return;
    }
    m::with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) {
                static_cast<std::vector<std::string>*>(p)->swap(c.strings);
            } else if (optional) {
                *static_cast<std::optional<std::string>*>(p) = std::move(c.text);
            } else {
                *static_cast<std::string*>(p) = std::move(c.text);
            }
        } else if constexpr (std::is_same_v<T, bool>) {
            if (optional) {
                *static_cast<std::optional<bool>*>(p) = c.flag;
            } else {
                *static_cast<bool*>(p) = c.flag;
            }
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                             std::is_same_v<T, std::int64_t>) {
            if (optional) {
                *static_cast<std::optional<T>*>(p) = static_cast<T>(c.integer);
            } else {
                *static_cast<T*>(p) = static_cast<T>(c.integer);
            }
        }
    });
}

// Tells whether assigning None clears the field. For other fields set_attr passes None on to
// convert like any value.
bool none_unsets(const FieldInfo& f) { return f.oneof >= 0 || f.presence == Presence::Explicit; }

// ---- attributes

PyObject* get_attr(PyObject* self, void* closure) {
    auto* slot = static_cast<FieldSlot*>(closure);
    ReadGuard guard(self);
    if (!guard.ok) return nullptr;
    try {
        return read_field(*slot, head(self)->msg);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

int set_attr(PyObject* self, PyObject* value, void* closure) {
    auto* slot = static_cast<FieldSlot*>(closure);
    const MessageTable& t = *slot->table;
    const FieldInfo& f = t.fields[slot->index];
    try {
        // Python calls the setter with a null value for `del obj.attr`.
        if (value == nullptr) {
            std::string name(f.name);
            return refuse_delete(name.c_str());
        }
        if (value == Py_None && none_unsets(f)) {
            if (!acquire_write(self)) return -1;
            m::reset_field(head(self)->msg, t, slot->index);
            release_write(self);
            return 0;
        }
        Converted c;
        // Conversion comes before write access because the value may contain this very object: in
        // `x.items = [x]` it needs read access to x, which would be refused while a write holds
        // it.
        if (!convert(*slot, value, c)) {
            name_argument_error("value");
            return -1;
        }
        if (!acquire_write(self)) return -1;
        store(t, slot->index, head(self)->msg, c);
        release_write(self);
        return 0;
    } catch (...) {
        raise_native_fault();
        return -1;
    }
}

// ---- type slots

// Converts a constructor argument straight into a fresh message's field.
bool init_field(FieldSlot& slot, PyObject* v, void* msg) {
    // Skips the Converted holder where it can: plain singular fields and optional strings are
    // filled in place, the rest take the convert and store route. A failed conversion may leave
    // the field partly written, so callers drop the message; construct and bind_request both do.
    const FieldInfo& f = slot.field();
    if (f.oneof < 0 && f.card == Cardinality::Singular) {
        void* p = m::field_ptr(msg, f);
        if (f.presence == Presence::Implicit) {
            switch (f.type) {
                case FieldType::String: return from_py(v, *static_cast<std::string*>(p));
                case FieldType::Bool: return from_py(v, *static_cast<bool*>(p));
                case FieldType::Int32: return from_py(v, *static_cast<std::int32_t*>(p));
                case FieldType::Int64: return from_py(v, *static_cast<std::int64_t*>(p));
                case FieldType::Enum: return slot.enum_class().read(v, static_cast<m::OpenEnumStorage*>(p)->number);
                default: break;
            }
        } else if (f.type == FieldType::String) {
            auto& o = *static_cast<std::optional<std::string>*>(p);
            // The string must exist before it can be filled; a failed conversion takes it away
            // again so that the field reads as unset.
            o.emplace();
            if (from_py(v, *o)) return true;
            o.reset();
            return false;
        }
    }
    Converted c;
    if (!convert(slot, v, c)) return false;
    store(*slot.table, slot.index, msg, c);
    return true;
}

}  // namespace

bool assign_field(const MessageTable& table, std::uint32_t index, void* msg, PyObject* value) {
    try {
        // A slot for this one call: classes it resolves are looked up again next time, unlike
        // those kept in a class's own slots.
        FieldSlot slot{&table, index, nullptr, nullptr, table.fields[index]};
        return init_field(slot, value, msg);
    } catch (...) {
        raise_native_fault();
        return false;
    }
}

namespace {

// Makes an object with a default message and fills in the arguments. bound[i] belongs to field i
// because make_type builds the signature in table order. The object has not been handed out yet,
// so no access is taken.
PyObject* construct(ModelClass& cls, FieldSlot* slots, PyObject** bound) {
    const MessageTable& t = cls.table();
    PyObject* obj = wrap_fresh(cls);
    if (obj == nullptr) return nullptr;
    void* msg = head(obj)->msg;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        PyObject* v = bound[i];
        // A missing argument and None both leave the default, even for fields whose setter would
        // try to convert None.
        if (v == nullptr || v == Py_None) continue;
        if (!init_field(slots[i], v, msg)) {
            std::string name(t.fields[i].name);
            name_argument_error(name.c_str());
            Py_DECREF(obj);
            return nullptr;
        }
    }
    return obj;
}

// Messages with up to 64 fields bind their arguments on the stack; a 65th field moves the array to
// the heap.
constexpr Py_ssize_t kStackArgs = 64;

ModelClass& class_of_type(PyTypeObject* tp);
FieldSlot* slots_of(ModelClass& cls);

// The path for calling the class directly: arguments arrive as an array, so no tuple or dict is
// built. The class's signature and slots are ready, since make_type set them before the type
// existed.
PyObject* model_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    try {
        ModelClass& cls = class_of_type(reinterpret_cast<PyTypeObject*>(type));
        Py_ssize_t n = cls.table().field_count;
        PyObject* stack[kStackArgs];
        std::unique_ptr<PyObject*[]> heap;
        PyObject** bound = stack;
        if (n > kStackArgs) {
            heap.reset(new PyObject*[n]);
            bound = heap.get();
        }
        if (!bind(cls.signature(), args, nargsf, kwnames, bound)) return nullptr;
        return construct(cls, slots_of(cls), bound);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

// The same construction for callers that come through tp_new with a tuple and a dict, for example
// an explicit `Class.__new__(Class, ...)`.
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        ModelClass& cls = class_of_type(type);
        Py_ssize_t n = cls.table().field_count;
        PyObject* stack[kStackArgs];
        std::unique_ptr<PyObject*[]> heap;
        PyObject** bound = stack;
        if (n > kStackArgs) {
            heap.reset(new PyObject*[n]);
            bound = heap.get();
        }
        if (!bind(cls.signature(), args, kwargs, bound)) return nullptr;
        return construct(cls, slots_of(cls), bound);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

PyObject* model_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) {
        // The negation of the full equality protocol, fallbacks included
        // (and no shortcut for an object compared with itself: one that
        // holds a NaN is not equal to itself, so it differs from itself).
        PyObject* eq = PyObject_RichCompare(self, other, Py_EQ);
        if (eq == nullptr) return nullptr;
        int truth = PyObject_IsTrue(eq);
        Py_DECREF(eq);
        if (truth < 0) return nullptr;
        return Py_NewRef(truth ? Py_False : Py_True);
    }
    // Only two objects of the exact same class are compared by content; otherwise Python uses its
    // own fallback, which ends in identity for ==.
    if (op != Py_EQ || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    ReadGuard a(self);
    // An object held by a write cannot be read, so the comparison is declined instead of raising.
    // Two reads may overlap, which lets an object be compared with itself.
    if (!a.ok) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    ReadGuard b(other);
    if (!b.ok) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    try {
        bool eq = m::equal(head(self)->msg, head(other)->msg, head(self)->cls->table());
        return Py_NewRef(eq ? Py_True : Py_False);
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

PyObject* model_repr(PyObject* self) {
    ReadGuard guard(self);
    if (!guard.ok) return nullptr;
    try {
        std::string text = m::debug_text(head(self)->msg, head(self)->cls->table());
        // Bytes that are not valid UTF-8 become replacement characters, so repr does not fail on
        // them.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    } catch (...) {
        raise_native_fault();
        return nullptr;
    }
}

void model_dealloc(PyObject* self) {
    // Read first: after reaper::bury the object's memory may already be gone, and the type still
    // has to be released.
    PyTypeObject* tp = Py_TYPE(self);
    ModelObject* h = head(self);
    // No message means that construction stopped early, as when the copy in wrap_copy throws; just
    // the memory goes back.
    if (h->msg == nullptr) {
        tp->tp_free(self);
    } else {
        // The message holds no Python object: it is destroyed, and the
        // object's memory freed, now or on the reaper's thread (reaper.hpp).
        reaper::bury(self, h->cls->ops().destroy, h->msg);
    }
    Py_DECREF(tp);
}

// Type objects to their classes. Looked up on construction only (objects
// carry their class).
std::unordered_map<const PyTypeObject*, ModelClass*>& type_registry() {
    static auto* map = new std::unordered_map<const PyTypeObject*, ModelClass*>();
    return *map;
}

// A small cache in front of the registry: constructions usually alternate
// between a few classes. Used with the interpreter lock held, like the
// registry.
struct TypeCacheEntry {
    const PyTypeObject* type;
    ModelClass* cls;
};
TypeCacheEntry type_cache[16];

TypeCacheEntry& type_cache_entry(const PyTypeObject* tp) {
    // Drops the low four address bits, which alignment tends to make equal, and takes the rest
    // modulo 16: 0x1230 becomes 0x123, which is entry 3.
    return type_cache[(reinterpret_cast<std::uintptr_t>(tp) >> 4) % std::size(type_cache)];
}

ModelClass& class_of_type(PyTypeObject* tp) {
    TypeCacheEntry& e = type_cache_entry(tp);
    if (e.type == tp) return *e.cls;
    auto it = type_registry().find(tp);
    if (it == type_registry().end()) throw Abort("model type without a class");
    // Two types that share an entry just replace each other; the registry stays the full record.
    e = TypeCacheEntry{tp, it->second};
    return *it->second;
}

}  // namespace

// ---- public

void bind_classes(ModelClass* const* models, std::size_t model_count, const EnumBinding* enums,
                  std::size_t enum_count) {
    // Pointers are stored, so the classes and tables must live as long as the registry. Binding a
    // table twice keeps the later class.
    for (std::size_t i = 0; i < model_count; ++i) {
        model_registry()[&models[i]->table()] = models[i];
    }
    for (std::size_t i = 0; i < enum_count; ++i) enum_registry()[enums[i].table] = enums[i].cls;
}

ModelClass* class_of(const MessageTable& table) {
    auto it = model_registry().find(&table);
    return it == model_registry().end() ? nullptr : it->second;
}

EnumClass* enum_class_of(const m::EnumTable& table) {
    auto it = enum_registry().find(&table);
    return it == enum_registry().end() ? nullptr : it->second;
}

const char* ModelClass::name() const {
    const char* dot = std::strrchr(qualified_, '.');
    return dot ? dot + 1 : qualified_;
}

PyObject* ModelClass::type() {
    if (PyObject* t = type_.peek()) return t;
    return type_.get([this] { return make_type(); });
}

// Builds the type from the table. signature_ and slots_ are set before PyType_FromSpec, and the
// registries are filled after it, so the class can construct objects as soon as it is returned.
PyObject* ModelClass::make_type() {
    const MessageTable& t = *table_;
    // Parameter names, attribute table and their closures live as long as
    // the class, that is the process.
    auto* names = new const char*[t.field_count + 1];
    auto* slots = new FieldSlot[t.field_count + 1]();
    // Value-initialised, so the entry after the last field is all zero, the end marker that Python
    // looks for. A table with 2 fields gives 3 entries.
    auto* getset = new PyGetSetDef[t.field_count + 1]();
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        std::string_view n = t.fields[i].name;
        char* copy = new char[n.size() + 1];
        std::memcpy(copy, n.data(), n.size());
        copy[n.size()] = '\0';
        names[i] = copy;
        slots[i] = FieldSlot{table_, i, nullptr, nullptr, t.fields[i]};
        getset[i].name = copy;
        getset[i].get = get_attr;
        getset[i].set = set_attr;
        getset[i].doc = field_docs_ != nullptr ? field_docs_[i] : nullptr;
        // get_attr and set_attr get this pointer back as their closure, so the array must not move
        // or be freed while the type exists.
        getset[i].closure = &slots[i];
    }
    std::string callable = std::string(name()) + ".__new__";
    char* callable_copy = new char[callable.size() + 1];
    std::memcpy(callable_copy, callable.c_str(), callable.size() + 1);
    // Zero required parameters: each field may be left out and then keeps its default.
    signature_ = Signature{callable_copy, names, static_cast<Py_ssize_t>(t.field_count), 0};
    slots_ = slots;

    const bool model_shape = shape_ == nullptr;
    // A shape may bring its own constructor; the type then gets no vectorcall, as that would
    // bypass it.
    const bool custom_new = !model_shape && shape_->construct != nullptr;
    // Room for the fullest case: doc, new, richcompare, repr, dealloc, free, getset and methods,
    // plus the terminator, make 9.
    PyType_Slot type_slots[9];
    int n = 0;
    type_slots[n++] = {Py_tp_doc, const_cast<char*>(!model_shape && shape_->doc ? shape_->doc : doc_)};
    type_slots[n++] = {Py_tp_new, custom_new ? reinterpret_cast<void*>(shape_->construct)
                                             : reinterpret_cast<void*>(model_new)};
    if (model_shape || shape_->compare_and_repr) {
        type_slots[n++] = {Py_tp_richcompare, reinterpret_cast<void*>(model_richcompare)};
        type_slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(model_repr)};
    }
    type_slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)};
    // Has to match PyMem_RawMalloc in allocate_as; memory must go back to the allocator domain it
    // came from.
    type_slots[n++] = {Py_tp_free, reinterpret_cast<void*>(PyMem_RawFree)};
    if (model_shape || shape_->properties) type_slots[n++] = {Py_tp_getset, getset};
    if (!model_shape && shape_->methods != nullptr) type_slots[n++] = {Py_tp_methods, shape_->methods};
    type_slots[n] = {0, nullptr};
    // The message lies inside the object, after the head. With an offset of 48 and a message of 80
    // bytes the object size is 128.
    PyType_Spec spec = {qualified_, static_cast<int>(message_offset() + ops_->size), 0,
                        Py_TPFLAGS_DEFAULT, type_slots};
    PyObject* tp = PyType_FromSpec(&spec);
    if (tp == nullptr) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(tp);
    // Calling the class goes straight to the constructor.
    if (!custom_new) type->tp_vectorcall = model_vectorcall;
    type_registry()[type] = this;
    type_cache_entry(type) = TypeCacheEntry{nullptr, nullptr};
    // A class already bound to this table keeps its place.
    if (class_of(t) == nullptr) model_registry()[&t] = this;
    return tp;
}

namespace {

// A new object of type `t` (the class's) whose message storage is still raw;
// nullptr with an error. Objects live in memory of the raw domain
// (PyMem_RawMalloc / PyMem_RawFree, usable without the interpreter lock), so
// that a dead object can be freed on the reaper's thread; the head is set
// here and the message is built in place next.
PyObject* allocate_as(ModelClass& cls, PyTypeObject* t) {
    auto* obj = static_cast<PyObject*>(PyMem_RawMalloc(static_cast<std::size_t>(t->tp_basicsize)));
    if (obj == nullptr) return PyErr_NoMemory();
    PyObject_Init(obj, t);  // takes a reference to the (heap) type
    reaper::note_birth();
    ModelObject* h = head(obj);
    // Raw memory holds no atomic yet, so one is constructed; 0 is the state before any access is
    // taken.
    new (&h->access) std::atomic<Py_ssize_t>(0);
    h->cls = &cls;
    h->msg = nullptr;  // set once the message is built
    return obj;
}

PyObject* allocate(ModelClass& cls) {
    PyObject* tp = cls.type();
    if (tp == nullptr) return nullptr;
    return allocate_as(cls, reinterpret_cast<PyTypeObject*>(tp));
}

void* storage(ModelClass& cls, PyObject* obj) {
    return reinterpret_cast<char*>(obj) + cls.message_offset();
}

}  // namespace

namespace {
FieldSlot* slots_of(ModelClass& cls) { return static_cast<FieldSlot*>(cls.slots()); }
}  // namespace

PyObject* wrap_fresh(ModelClass& cls) {
    PyObject* obj = allocate(cls);
    if (obj == nullptr) return nullptr;
    void* at = storage(cls, obj);
    cls.ops().construct(at);
    // model_dealloc takes a non-null msg as a message to destroy, so the pointer is set only once
    // one exists.
    head(obj)->msg = at;
    return obj;
}

PyObject* wrap_move(ModelClass& cls, void* msg) {
    PyObject* obj = allocate(cls);
    if (obj == nullptr) return nullptr;
    void* at = storage(cls, obj);
    // The source stays a moved-from message that its owner still has to destroy.
    cls.ops().move_construct(at, msg);
    head(obj)->msg = at;
    return obj;
}

PyObject* wrap_copy(ModelClass& cls, const void* msg) {
    PyObject* obj = allocate(cls);
    if (obj == nullptr) return nullptr;
    void* at = storage(cls, obj);
    try {
        cls.ops().copy_construct(at, msg);
    } catch (...) {
        Py_DECREF(obj);  // no message yet: nothing to destroy
        throw;
    }
    head(obj)->msg = at;
    return obj;
}

// Moves several arrays of messages into one list. `stride` is the distance in bytes between
// neighbours in a run. Runs of 3 and 2 messages give a list of 5, filled at places 0 to 2 and then
// 3 to 4. The type is fetched once for all objects.
PyObject* wrap_move_runs(ModelClass& cls, const MessageRun* runs, std::size_t run_count, std::size_t stride) {
    PyObject* tp = cls.type();
    if (tp == nullptr) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(tp);
    std::size_t total = 0;
    for (std::size_t r = 0; r < run_count; ++r) total += runs[r].count;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(total));
    if (list == nullptr) return nullptr;
    const std::size_t offset = cls.message_offset();
    void (*move_construct)(void*, void*) = cls.ops().move_construct;
    Py_ssize_t at_index = 0;
    for (std::size_t r = 0; r < run_count; ++r) {
        char* from = static_cast<char*>(runs[r].first);
        for (std::size_t i = 0; i < runs[r].count; ++i, from += stride) {
            PyObject* obj = allocate_as(cls, t);
            // Messages already moved are lost with the list; the runs keep their moved-from
            // remains.
            if (obj == nullptr) {
                Py_DECREF(list);  // the items not yet set are NULL
                return nullptr;
            }
            void* at = reinterpret_cast<char*>(obj) + offset;
            move_construct(at, from);
            head(obj)->msg = at;
            PyList_SET_ITEM(list, at_index++, obj);
        }
    }
    return list;
}

bool extract_append(ModelClass& cls, PyObject* obj, void* list) {
    PyObject* tp = cls.type();
    if (tp == nullptr) return false;
    // The types are made without Py_TPFLAGS_BASETYPE, so there are no subclasses for an exact
    // match to miss.
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(tp)) return set_not_instance(obj, cls.name());
    ReadGuard guard(obj);
    if (!guard.ok) return false;
    cls.ops().list_push_copy(list, head(obj)->msg);
    return true;
}

// Gives direct access to the message without a copy. On success read access stays taken, so the
// caller must release it when done and keep the object alive until then; on failure the result is
// null with an error set.
const void* begin_borrow(ModelClass& cls, PyObject* obj) {
    PyObject* tp = cls.type();
    if (tp == nullptr) return nullptr;
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(tp)) {
        set_not_instance(obj, cls.name());
        return nullptr;
    }
    if (!acquire_read(obj)) return nullptr;
    return head(obj)->msg;
}

// Overwrites `dst`, which must already be a constructed message; extract_append is the form that
// adds a copy to a list.
bool extract_into(ModelClass& cls, PyObject* obj, void* dst) {
    PyObject* tp = cls.type();
    if (tp == nullptr) return false;
    if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(tp)) return set_not_instance(obj, cls.name());
    ReadGuard guard(obj);
    if (!guard.ok) return false;
    cls.table().ops->assign(dst, head(obj)->msg);
    return true;
}

}  // namespace common::py
