// The debug-text engine: `Name { field: value, ... }` on one line.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common/model/engine.hpp"
#include "common/model/text_glue.hpp"
#include "common/model/types.hpp"

namespace common::model {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
// Markers of a nested-message field, shared by every generated family.
constexpr std::string_view kUnset = "MessageField::Unset";
constexpr std::string_view kSet = "MessageField::Set(";

template <class T>
const T& at(const void* msg, const FieldInfo& f) {
    return *static_cast<const T*>(field_ptr(msg, f));
}

template <class I>
void append_int(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_enum(std::string& out, std::int32_t n, const EnumTable& e) {
    if (const EnumValueInfo* v = e.by_number(n)) {
        out += v->name;
    } else {
        out += "Unknown(";
        append_int(out, n);
        out += ')';
    }
}

template <class T, class F>
void append_optional(std::string& out, const std::optional<T>& v, F&& print) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    print(*v);
    out += ')';
}

void append_value(std::string& out, const void* msg, const FieldInfo& f) {
    switch (f.kind) {
        case FieldKind::String: detail::append_debug_string(out, at<std::string>(msg, f)); return;
        case FieldKind::Bool: out += at<bool>(msg, f) ? "true" : "false"; return;
        case FieldKind::Int32: append_int(out, at<std::int32_t>(msg, f)); return;
        case FieldKind::Int64: append_int(out, at<std::int64_t>(msg, f)); return;
        case FieldKind::Enum: append_enum(out, at<OpenEnumStorage>(msg, f).number, *f.enumeration); return;
        case FieldKind::OptionalString:
            append_optional(out, at<std::optional<std::string>>(msg, f),
                            [&](const std::string& s) { detail::append_debug_string(out, s); });
            return;
        case FieldKind::OptionalBool:
            append_optional(out, at<std::optional<bool>>(msg, f), [&](bool b) { out += b ? "true" : "false"; });
            return;
        case FieldKind::OptionalInt32:
            append_optional(out, at<std::optional<std::int32_t>>(msg, f), [&](std::int32_t v) { append_int(out, v); });
            return;
        case FieldKind::OptionalInt64:
            append_optional(out, at<std::optional<std::int64_t>>(msg, f), [&](std::int64_t v) { append_int(out, v); });
            return;
        case FieldKind::OptionalEnum: {
            const auto& v = at<OptionalEnumStorage>(msg, f);
            if (!v.set) {
                out += "None";
                return;
            }
            out += "Some(";
            append_enum(out, v.number, *f.enumeration);
            out += ')';
            return;
        }
        case FieldKind::StringList: {
            const auto& v = at<std::vector<std::string>>(msg, f);
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                detail::append_debug_string(out, v[i]);
            }
            out += ']';
            return;
        }
        case FieldKind::MessageList: {
            const MessageOps& ops = *f.message->ops;
            const void* list = field_ptr(msg, f);
            std::size_t n = ops.list_size(list);
            out += '[';
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ", ";
                append_debug_text(out, ops.list_at(list, i), *f.message);
            }
            out += ']';
            return;
        }
        case FieldKind::Map: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : at<StringMap>(msg, f)) {
                if (!first) out += ", ";
                first = false;
                detail::append_debug_string(out, k);
                out += ": ";
                detail::append_debug_string(out, v);
            }
            out += '}';
            return;
        }
        case FieldKind::Message: {
            const void* p = at<OptionalMessageStorage>(msg, f).ptr;
            if (f.oneof >= 0) {  // an active member: its message alone
                append_debug_text(out, p ? p : f.message->ops->default_instance(), *f.message);
                return;
            }
            if (!p) {
                out += kUnset;
                return;
            }
            out += kSet;
            append_debug_text(out, p, *f.message);
            out += ')';
            return;
        }
    }
}

}  // namespace

void append_debug_text(std::string& out, const void* msg, const MessageTable& t) {
    out += t.name;
    bool first = true;
    std::int32_t last_group = -1;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.oneof >= 0 && f.oneof == last_group) continue;  // the group prints once
        out += first ? " { " : ", ";
        first = false;
        if (f.oneof >= 0) {
            last_group = f.oneof;
            const OneofInfo& o = t.oneofs[f.oneof];
            out += o.name;
            out += ": ";
            int m = active_member(msg, t, static_cast<std::uint32_t>(f.oneof));
            if (m < 0) {
                out += "None";
                continue;
            }
            const FieldInfo& member = t.fields[m];
            out += "Some(";
            out += member.variant;
            out += '(';
            if (member.flags & kFieldSecret) {
                out += kRedacted;
            } else {
                append_value(out, msg, member);
            }
            out += "))";
            continue;
        }
        out += f.name;
        out += ": ";
        if (f.flags & kFieldSecret) {
            out += kRedacted;
        } else {
            append_value(out, msg, f);
        }
    }
    if (!first) out += " }";
}

std::string debug_text(const void* msg, const MessageTable& t) {
    std::string out;
    append_debug_text(out, msg, t);
    return out;
}

}  // namespace common::model
