// Equality, oneof access, field reset and enum lookups over the tables.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/model/types.hpp"

namespace common::model {

// Compares, clears and switches message fields through untyped pointers, with each field's place
// and storage type taken from its table row at run time. equal takes the plain fields, then the
// oneof groups, then the unknown fields; field_equal picks the storage type and goes back into
// equal for nested messages. reset_storage makes the same choice of type for clearing, so the two
// must agree on how a row is stored. A oneof group's state is its case number, which select_member
// sets only after clear_oneof has emptied the group. The enum lookups stand apart and return a row
// of the table, or null.
const EnumValueInfo* EnumTable::by_number(std::int32_t n) const {
    const EnumValueInfo* end = values + value_count;
    // Binary search needs rows in ascending number order; both paths return the first of several
    // rows sharing a number.
    if (sorted) {
        const EnumValueInfo* it =
            std::lower_bound(values, end, n, [](const EnumValueInfo& v, std::int32_t x) { return v.number < x; });
        return (it != end && it->number == n) ? it : nullptr;
    }
    for (const EnumValueInfo* it = values; it != end; ++it)
        if (it->number == n) return it;
    return nullptr;
}

const EnumValueInfo* EnumTable::by_name(std::string_view name) const {
    for (std::uint32_t i = 0; i < value_count; ++i) {
        const EnumValueInfo& v = values[i];
        if (v.name.size() == name.size() && v.name == name) return &v;
    }
    return nullptr;
}

namespace {

// The case number is 0 for no member, otherwise the member's place in the group counted from 1.
// This overload returns a reference so that callers can write it.
std::uint32_t& case_of(void* msg, const OneofInfo& o) {
    return *reinterpret_cast<std::uint32_t*>(static_cast<char*>(msg) + o.case_offset);
}
std::uint32_t case_of(const void* msg, const OneofInfo& o) {
    return *reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(msg) + o.case_offset);
}

bool nested_equal(const void* a, const void* b, const MessageTable& t) {
    const void* pa = static_cast<const OptionalMessageStorage*>(a)->ptr;
    const void* pb = static_cast<const OptionalMessageStorage*>(b)->ptr;
    // Besides saving work, this ends the recursion for a message type that contains itself:
    // comparing its default instance with itself would otherwise never stop.
    if (!pa && !pb) return true;
    if (!pa) pa = t.ops->default_instance();
    if (!pb) pb = t.ops->default_instance();
    return equal(pa, pb, t);
}

// Declared early because entry_map_equal and field_equal call each other.
bool field_equal(const void* a, const void* b, const FieldInfo& f);

// Maps held as entry messages (key row 0, value row 1): the same keys with
// equal values, in any order.
bool entry_map_equal(const void* a, const void* b, const FieldInfo& f) {
    const MessageTable& entry = *f.message;
    const MessageOps& ops = *entry.ops;
    const void* la = field_ptr(a, f);
    const void* lb = field_ptr(b, f);
    const std::size_t n = ops.list_size(la);
    // With equal sizes and no key repeated within a list, finding each entry of a in b is enough;
    // b needs no second pass.
    if (n != ops.list_size(lb)) return false;
    const FieldInfo& key = entry.fields[0];
    const FieldInfo& value = entry.fields[1];
    // Pointers are sorted instead of entries, so b's own list keeps its order.
    std::vector<const void*> ys(n);
    for (std::size_t i = 0; i < n; ++i) ys[i] = ops.list_at(lb, i);
    if (key.type == FieldType::String) {
        auto less = [&](const void* x, const void* y) { return at<std::string>(x, key) < at<std::string>(y, key); };
        std::sort(ys.begin(), ys.end(), less);
        for (std::size_t i = 0; i < n; ++i) {
            const void* x = ops.list_at(la, i);
            auto it = std::lower_bound(ys.begin(), ys.end(), x, less);
            // lower_bound gives the first key not less than x's, which may be a greater one:
            // searching "b" in {"a", "c"} lands on "c".
            if (it == ys.end() || at<std::string>(*it, key) != at<std::string>(x, key)) return false;
            if (!field_equal(x, *it, value)) return false;
        }
        return true;
    }
    // Keys of other types are compared through their row by linear search, so the time grows with
    // the square of the entry count.
    for (std::size_t i = 0; i < n; ++i) {
        const void* x = ops.list_at(la, i);
        auto it = std::find_if(ys.begin(), ys.end(), [&](const void* y) { return field_equal(x, y, key); });
        if (it == ys.end() || !field_equal(x, *it, value)) return false;
    }
    return true;
}

bool field_equal(const void* a, const void* b, const FieldInfo& f) {
    // Maps are settled before the type is looked at, since the branches below tell only Repeated
    // from single storage and would cast a map to the wrong type.
    if (f.card == Cardinality::Map && f.message != nullptr) return entry_map_equal(a, b, f);
    if (f.card == Cardinality::Map) {
        const auto& x = at<StringMap>(a, f);
        const auto& y = at<StringMap>(b, f);
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
            auto it = y.find(k);
            if (it == y.end() || it->second != v) return false;
        }
        return true;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            const void* la = field_ptr(a, f);
            const void* lb = field_ptr(b, f);
            std::size_t n = ops.list_size(la);
            if (n != ops.list_size(lb)) return false;
            for (std::size_t i = 0; i < n; ++i)
                if (!equal(ops.list_at(la, i), ops.list_at(lb, i), *f.message)) return false;
            return true;
        }
        return nested_equal(field_ptr(a, f), field_ptr(b, f), *f.message);
    }
    if (f.type == FieldType::Enum) {
        if (f.presence == Presence::Explicit) {
            const auto& x = at<OptionalEnumStorage>(a, f);
            const auto& y = at<OptionalEnumStorage>(b, f);
            // The number counts only when both are set, so an explicit 0 differs from an unset
            // value.
            return x.set == y.set && (!x.set || x.number == y.number);
        }
        return at<OpenEnumStorage>(a, f).number == at<OpenEnumStorage>(b, f).number;
    }
    // Floating-point values follow ==: 0.0 equals -0.0, while a NaN makes a message unequal even
    // to itself.
    return with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if (f.card == Cardinality::Repeated) return at<std::vector<T>>(a, f) == at<std::vector<T>>(b, f);
        if (f.presence == Presence::Explicit) return at<std::optional<T>>(a, f) == at<std::optional<T>>(b, f);
        return at<T>(a, f) == at<T>(b, f);
    });
}

// Leaves the case number alone; for a oneof member the caller must keep it in step.
void reset_storage(void* msg, const FieldInfo& f) {
    if (f.card == Cardinality::Map && f.message != nullptr) {
        f.message->ops->list_clear(field_ptr(msg, f));
        return;
    }
    if (f.card == Cardinality::Map) {
        at<StringMap>(msg, f).clear();
        return;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            f.message->ops->list_clear(field_ptr(msg, f));
            return;
        }
        auto& s = at<OptionalMessageStorage>(msg, f);
        if (s.ptr) f.message->ops->destroy(s.ptr);
        // The holder owns its message, so the pointer is nulled to keep a later reset from
        // destroying it twice.
        s.ptr = nullptr;
        return;
    }
    if (f.type == FieldType::Enum) {
        if (f.presence == Presence::Explicit) {
            at<OptionalEnumStorage>(msg, f) = OptionalEnumStorage{};
        } else {
            at<OpenEnumStorage>(msg, f).number = 0;
        }
        return;
    }
    with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if (f.card == Cardinality::Repeated) {
            at<std::vector<T>>(msg, f).clear();
        } else if (f.presence == Presence::Explicit) {
            at<std::optional<T>>(msg, f).reset();
        } else if constexpr (std::is_same_v<T, std::string>) {
            at<T>(msg, f).clear();
        } else {
            at<T>(msg, f) = T{};
        }
    });
}

}  // namespace

bool equal(const void* a, const void* b, const MessageTable& t) {
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        // Members of a group are compared below, once both messages are known to have the same one
        // active.
        if (f.oneof >= 0) continue;
        if (!field_equal(a, b, f)) return false;
    }
    for (std::uint32_t g = 0; g < t.oneof_count; ++g) {
        const OneofInfo& o = t.oneofs[g];
        std::uint32_t ca = case_of(a, o);
        if (ca != case_of(b, o)) return false;
        // Cases count from 1: with first_field 4, case 2 compares row 5. The range check keeps a
        // case beyond the group from picking a row outside it.
        if (ca != 0 && ca <= o.count && !field_equal(a, b, t.fields[o.first_field + ca - 1])) return false;
    }
    const auto& ua = *reinterpret_cast<const UnknownFieldList*>(static_cast<const char*>(a) + t.unknown_fields_offset);
    const auto& ub = *reinterpret_cast<const UnknownFieldList*>(static_cast<const char*>(b) + t.unknown_fields_offset);
    return ua == ub;
}

int active_member(const void* msg, const MessageTable& t, std::uint32_t oneof_index) {
    const OneofInfo& o = t.oneofs[oneof_index];
    std::uint32_t c = case_of(msg, o);
    // A case beyond the group's count is reported like an empty group.
    if (c == 0 || c > o.count) return -1;
    return static_cast<int>(o.first_field + c - 1);
}

void clear_oneof(void* msg, const MessageTable& t, std::uint32_t oneof_index) {
    const OneofInfo& o = t.oneofs[oneof_index];
    // Every member is reset, not just the active one, so no value or owned message stays behind in
    // an inactive member.
    for (std::uint16_t i = 0; i < o.count; ++i) reset_storage(msg, t.fields[o.first_field + i]);
    case_of(msg, o) = 0;
}

// The field must belong to a group, as its oneof index is used unchecked. Selecting the member
// that is already active still discards its old value.
void* select_member(void* msg, const MessageTable& t, std::uint32_t field_index) {
    const FieldInfo& f = t.fields[field_index];
    clear_oneof(msg, t, static_cast<std::uint32_t>(f.oneof));
    const OneofInfo& o = t.oneofs[f.oneof];
    // The inverse of active_member: row 5 in a group starting at row 4 is stored as case 2.
    case_of(msg, o) = field_index - o.first_field + 1;
    if (f.type == FieldType::Message) {
        // Clearing left the pointer null, and OneofMemberOps::emplace hands it out right after
        // this call, so a message must exist by then.
        at<OptionalMessageStorage>(msg, f).ptr = f.message->ops->create();
    }
    return field_ptr(msg, f);
}

// Turns a byte offset within the message into a row index. Rows outside any group are passed over,
// which gives -1 for a plain field.
int member_index(const MessageTable& t, std::size_t offset) {
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        if (t.fields[i].offset == offset && t.fields[i].oneof >= 0) return static_cast<int>(i);
    }
    return -1;
}

void reset_field(void* msg, const MessageTable& t, std::uint32_t field_index) {
    const FieldInfo& f = t.fields[field_index];
    if (f.oneof >= 0) {
        // Resetting an inactive member does nothing; clearing the group here would wipe the
        // sibling that is active.
        if (active_member(msg, t, static_cast<std::uint32_t>(f.oneof)) == static_cast<int>(field_index))
            clear_oneof(msg, t, static_cast<std::uint32_t>(f.oneof));
        return;
    }
    reset_storage(msg, f);
}

}  // namespace common::model
