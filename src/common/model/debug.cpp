// The debug-text engine over the text core's debug writer:
// `Name { field: value, ... }` (or its multi-line form).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/debug/writer.hpp"
#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/model/types.hpp"

namespace common::model {
namespace {

// Markers of a nested-message field, shared by every generated family.
constexpr std::string_view kUnset = "MessageField::Unset";
// A set field prints as this marker around its message, an unset one as the other marker alone.
constexpr std::string_view kSet = "MessageField::Set";

// Declared early because message, value and entry_map call one another to descend into nested
// messages.
void message(debug::Writer& w, const void* msg, const MessageTable& t);

void enum_value(debug::Writer& w, std::int32_t n, const EnumTable& e) {
    // A number the table does not list has no name to print and goes through unknown_enum instead.
    if (const EnumValueInfo* v = e.by_number(n)) {
        w.unit(v->name);
    } else {
        w.unknown_enum(n);
    }
}

template <class T, class F>
void optional(debug::Writer& w, const std::optional<T>& v, F&& print) {
    if (!v) {
        w.none();
        return;
    }
    w.begin_tuple("Some");
    print(*v);
    w.end_tuple();
}

// One scalar value; a field's type decides how it prints.
template <class T>
void scalar(debug::Writer& w, const FieldInfo& f, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        // Text and bytes fields share std::string storage, so only the field's type tells them
        // apart.
        if (f.type == FieldType::Bytes) {
            w.bytes(v);
        } else {
            w.str(v);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        w.uint64(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.float64(v);
    } else {
        w.int64(v);
    }
}

void value(debug::Writer& w, const void* msg, const FieldInfo& f);

// A map held as entry messages (key row 0, value row 1): `{key: value}`, a
// message value bare (no holder marker), entries ordered by string key.
void entry_map(debug::Writer& w, const void* msg, const FieldInfo& f) {
    const MessageTable& entry = *f.message;
    const void* list = field_ptr(msg, f);
    const std::size_t n = entry.ops->list_size(list);
    std::vector<const void*> entries(n);
    for (std::size_t i = 0; i < n; ++i) entries[i] = entry.ops->list_at(list, i);
    const FieldInfo& key = entry.fields[0];
    const FieldInfo& val = entry.fields[1];
    // Only the collected pointers are sorted, so the message keeps its own order. Keys of other
    // types stay in list order, as do entries with equal string keys, the sort being stable.
    if (key.type == FieldType::String) {
        std::stable_sort(entries.begin(), entries.end(), [&](const void* a, const void* b) {
            return at<std::string>(a, key) < at<std::string>(b, key);
        });
    }
    w.begin_map();
    for (const void* e : entries) {
        value(w, e, key);
        // A singular message value bypasses value(), which could add the set or unset marker; a
        // null pointer prints as the default instance, since the entry exists even when no message
        // is stored in it.
        if (val.type == FieldType::Message && val.card == Cardinality::Singular) {
            const void* p = at<OptionalMessageStorage>(e, val).ptr;
            message(w, p ? p : val.message->ops->default_instance(), *val.message);
        } else {
            value(w, e, val);
        }
    }
    w.end_map();
}

void value(debug::Writer& w, const void* msg, const FieldInfo& f) {
    // Maps are told apart by cardinality before the type is looked at: one with a message table
    // holds entry messages, one without is a StringMap, printed in that container's own order.
    if (f.card == Cardinality::Map && f.message != nullptr) {
        entry_map(w, msg, f);
        return;
    }
    if (f.card == Cardinality::Map) {
        w.begin_map();
        for (const auto& [k, v] : at<StringMap>(msg, f)) {
            w.str(k);
            w.str(v);
        }
        w.end_map();
        return;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            const void* list = field_ptr(msg, f);
            std::size_t n = ops.list_size(list);
            w.begin_list();
            for (std::size_t i = 0; i < n; ++i) message(w, ops.list_at(list, i), *f.message);
            w.end_list();
            return;
        }
        // A null pointer means the default instance for an active oneof member, whose presence is
        // already decided, but an unset field otherwise.
        const void* p = at<OptionalMessageStorage>(msg, f).ptr;
        if (f.presence == Presence::Member) {  // an active member: its message alone
            message(w, p ? p : f.message->ops->default_instance(), *f.message);
            return;
        }
        if (!p) {
            w.unit(kUnset);
            return;
        }
        w.begin_tuple(kSet);
        message(w, p, *f.message);
        w.end_tuple();
        return;
    }
    if (f.type == FieldType::Enum) {
        // With explicit presence the set flag decides, not the number, so a set enum holding 0
        // still prints inside Some.
        if (f.presence == Presence::Explicit) {
            const auto& v = at<OptionalEnumStorage>(msg, f);
            if (!v.set) {
                w.none();
                return;
            }
            w.begin_tuple("Some");
            enum_value(w, v.number, *f.enumeration);
            w.end_tuple();
            return;
        }
        enum_value(w, at<OpenEnumStorage>(msg, f).number, *f.enumeration);
        return;
    }
    // The lambda is instantiated for the C++ type that goes with the field's type, and at<> must
    // name the storage exactly; cardinality and presence choose between vector, optional and plain
    // storage.
    with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if (f.card == Cardinality::Repeated) {
            w.begin_list();
            for (const T& v : at<std::vector<T>>(msg, f)) scalar(w, f, v);
            w.end_list();
        } else if (f.presence == Presence::Explicit) {
            optional(w, at<std::optional<T>>(msg, f), [&](const T& v) { scalar(w, f, v); });
        } else {
            scalar(w, f, at<T>(msg, f));
        }
    });
}

void message(debug::Writer& w, const void* msg, const MessageTable& t) {
    w.begin_struct(t.name);
    std::int32_t last_group = -1;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.oneof < 0) {
            w.field(f.name);
            // A secret field keeps its name in the output, but its value is not read here.
            if (f.flags & kFieldSecret) {
                w.redacted();
            } else {
                value(w, msg, f);
            }
            continue;
        }
        // Only the last group is remembered, so a group's members must be adjacent in the table:
        // with groups 0, 0, 1 the second field is skipped and the third starts a new entry.
        if (f.oneof == last_group) continue;  // a group prints once, at its first member
        last_group = f.oneof;
        w.field(t.oneofs[f.oneof].name);
        // The result is an index into t.fields, negative when no member is set.
        int m = active_member(msg, t, static_cast<std::uint32_t>(f.oneof));
        if (m < 0) {
            w.none();
            continue;
        }
        const FieldInfo& member = t.fields[m];
        // Nests as Some(Variant(value)); the secret flag checked is the active member's own, and
        // the variant's name shows even when the value is redacted.
        w.begin_tuple("Some");
        w.begin_tuple(member.variant);
        if (member.flags & kFieldSecret) {
            w.redacted();
        } else {
            value(w, msg, member);
        }
        w.end_tuple();
        w.end_tuple();
    }
    w.end_struct();
}

}  // namespace

// The text is added after whatever out already holds.
void append_debug_text(std::string& out, const void* msg, const MessageTable& t, bool pretty) {
    debug::Writer w(out, pretty);
    message(w, msg, t);
}

std::string debug_text(const void* msg, const MessageTable& t, bool pretty) {
    std::string out;
    append_debug_text(out, msg, t, pretty);
    return out;
}

}  // namespace common::model
