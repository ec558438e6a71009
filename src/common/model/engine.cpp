// Equality, oneof access, field reset and enum lookups over the tables.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/model/engine.hpp"
#include "common/model/types.hpp"

namespace common::model {

const EnumValueInfo* EnumTable::by_number(std::int32_t n) const {
    const EnumValueInfo* end = values + value_count;
    const EnumValueInfo* it =
        std::lower_bound(values, end, n, [](const EnumValueInfo& v, std::int32_t x) { return v.number < x; });
    return (it != end && it->number == n) ? it : nullptr;
}

const EnumValueInfo* EnumTable::by_name(std::string_view name) const {
    for (std::uint32_t i = 0; i < value_count; ++i) {
        const EnumValueInfo& v = values[i];
        if (v.name.size() == name.size() && v.name == name) return &v;
    }
    return nullptr;
}

namespace {

template <class T>
const T& at(const void* msg, const FieldInfo& f) {
    return *static_cast<const T*>(field_ptr(msg, f));
}
template <class T>
T& at(void* msg, const FieldInfo& f) {
    return *static_cast<T*>(field_ptr(msg, f));
}

std::uint32_t& case_of(void* msg, const OneofInfo& o) {
    return *reinterpret_cast<std::uint32_t*>(static_cast<char*>(msg) + o.case_offset);
}
std::uint32_t case_of(const void* msg, const OneofInfo& o) {
    return *reinterpret_cast<const std::uint32_t*>(static_cast<const char*>(msg) + o.case_offset);
}

bool nested_equal(const void* a, const void* b, const MessageTable& t) {
    const void* pa = static_cast<const OptionalMessageStorage*>(a)->ptr;
    const void* pb = static_cast<const OptionalMessageStorage*>(b)->ptr;
    if (!pa && !pb) return true;
    if (!pa) pa = t.ops->default_instance();
    if (!pb) pb = t.ops->default_instance();
    return equal(pa, pb, t);
}

bool field_equal(const void* a, const void* b, const FieldInfo& f) {
    switch (f.kind) {
        case FieldKind::String: return at<std::string>(a, f) == at<std::string>(b, f);
        case FieldKind::Bool: return at<bool>(a, f) == at<bool>(b, f);
        case FieldKind::Int32: return at<std::int32_t>(a, f) == at<std::int32_t>(b, f);
        case FieldKind::Int64: return at<std::int64_t>(a, f) == at<std::int64_t>(b, f);
        case FieldKind::Enum: return at<OpenEnumStorage>(a, f).number == at<OpenEnumStorage>(b, f).number;
        case FieldKind::OptionalString:
            return at<std::optional<std::string>>(a, f) == at<std::optional<std::string>>(b, f);
        case FieldKind::OptionalBool: return at<std::optional<bool>>(a, f) == at<std::optional<bool>>(b, f);
        case FieldKind::OptionalInt32:
            return at<std::optional<std::int32_t>>(a, f) == at<std::optional<std::int32_t>>(b, f);
        case FieldKind::OptionalInt64:
            return at<std::optional<std::int64_t>>(a, f) == at<std::optional<std::int64_t>>(b, f);
        case FieldKind::OptionalEnum: {
            const auto& x = at<OptionalEnumStorage>(a, f);
            const auto& y = at<OptionalEnumStorage>(b, f);
            return x.set == y.set && (!x.set || x.number == y.number);
        }
        case FieldKind::StringList:
            return at<std::vector<std::string>>(a, f) == at<std::vector<std::string>>(b, f);
        case FieldKind::MessageList: {
            const MessageOps& ops = *f.message->ops;
            const void* la = field_ptr(a, f);
            const void* lb = field_ptr(b, f);
            std::size_t n = ops.list_size(la);
            if (n != ops.list_size(lb)) return false;
            for (std::size_t i = 0; i < n; ++i)
                if (!equal(ops.list_at(la, i), ops.list_at(lb, i), *f.message)) return false;
            return true;
        }
        case FieldKind::Map: {
            const auto& x = at<StringMap>(a, f);
            const auto& y = at<StringMap>(b, f);
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                auto it = y.find(k);
                if (it == y.end() || it->second != v) return false;
            }
            return true;
        }
        case FieldKind::Message: return nested_equal(field_ptr(a, f), field_ptr(b, f), *f.message);
    }
    return false;
}

void reset_storage(void* msg, const FieldInfo& f) {
    switch (f.kind) {
        case FieldKind::String: at<std::string>(msg, f).clear(); break;
        case FieldKind::Bool: at<bool>(msg, f) = false; break;
        case FieldKind::Int32: at<std::int32_t>(msg, f) = 0; break;
        case FieldKind::Int64: at<std::int64_t>(msg, f) = 0; break;
        case FieldKind::Enum: at<OpenEnumStorage>(msg, f).number = 0; break;
        case FieldKind::OptionalString: at<std::optional<std::string>>(msg, f).reset(); break;
        case FieldKind::OptionalBool: at<std::optional<bool>>(msg, f).reset(); break;
        case FieldKind::OptionalInt32: at<std::optional<std::int32_t>>(msg, f).reset(); break;
        case FieldKind::OptionalInt64: at<std::optional<std::int64_t>>(msg, f).reset(); break;
        case FieldKind::OptionalEnum: at<OptionalEnumStorage>(msg, f) = OptionalEnumStorage{}; break;
        case FieldKind::StringList: at<std::vector<std::string>>(msg, f).clear(); break;
        case FieldKind::MessageList: f.message->ops->list_clear(field_ptr(msg, f)); break;
        case FieldKind::Map: at<StringMap>(msg, f).clear(); break;
        case FieldKind::Message: {
            auto& s = at<OptionalMessageStorage>(msg, f);
            if (s.ptr) f.message->ops->destroy(s.ptr);
            s.ptr = nullptr;
            break;
        }
    }
}

}  // namespace

bool equal(const void* a, const void* b, const MessageTable& t) {
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.oneof >= 0) continue;
        if (!field_equal(a, b, f)) return false;
    }
    for (std::uint32_t g = 0; g < t.oneof_count; ++g) {
        const OneofInfo& o = t.oneofs[g];
        std::uint32_t ca = case_of(a, o);
        if (ca != case_of(b, o)) return false;
        if (ca != 0 && ca <= o.count && !field_equal(a, b, t.fields[o.first_field + ca - 1])) return false;
    }
    const auto& ua = *reinterpret_cast<const UnknownFieldList*>(static_cast<const char*>(a) + t.unknown_fields_offset);
    const auto& ub = *reinterpret_cast<const UnknownFieldList*>(static_cast<const char*>(b) + t.unknown_fields_offset);
    return ua == ub;
}

int active_member(const void* msg, const MessageTable& t, std::uint32_t oneof_index) {
    const OneofInfo& o = t.oneofs[oneof_index];
    std::uint32_t c = case_of(msg, o);
    if (c == 0 || c > o.count) return -1;
    return static_cast<int>(o.first_field + c - 1);
}

void clear_oneof(void* msg, const MessageTable& t, std::uint32_t oneof_index) {
    const OneofInfo& o = t.oneofs[oneof_index];
    for (std::uint16_t i = 0; i < o.count; ++i) reset_storage(msg, t.fields[o.first_field + i]);
    case_of(msg, o) = 0;
}

void* select_member(void* msg, const MessageTable& t, std::uint32_t field_index) {
    const FieldInfo& f = t.fields[field_index];
    clear_oneof(msg, t, static_cast<std::uint32_t>(f.oneof));
    const OneofInfo& o = t.oneofs[f.oneof];
    case_of(msg, o) = field_index - o.first_field + 1;
    if (f.kind == FieldKind::Message) {
        at<OptionalMessageStorage>(msg, f).ptr = f.message->ops->create();
    }
    return field_ptr(msg, f);
}

int member_index(const MessageTable& t, std::size_t offset) {
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        if (t.fields[i].offset == offset && t.fields[i].oneof >= 0) return static_cast<int>(i);
    }
    return -1;
}

void reset_field(void* msg, const MessageTable& t, std::uint32_t field_index) {
    const FieldInfo& f = t.fields[field_index];
    if (f.oneof >= 0) {
        if (active_member(msg, t, static_cast<std::uint32_t>(f.oneof)) == static_cast<int>(field_index))
            clear_oneof(msg, t, static_cast<std::uint32_t>(f.oneof));
        return;
    }
    reset_storage(msg, f);
}

}  // namespace common::model
