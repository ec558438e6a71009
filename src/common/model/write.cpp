// The JSON writer engine: one compact JSON object per message, straight into
// the caller's buffer.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common/model/engine.hpp"
#include "common/json/writer.hpp"
#include "common/model/types.hpp"

namespace common::model {
namespace {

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
        common::json::append_string(out, v->name);
    } else {
        append_int(out, n);
    }
}

void append_nested(std::string& out, const void* storage, const MessageTable& t) {
    const void* p = static_cast<const OptionalMessageStorage*>(storage)->ptr;
    append_json(out, p ? p : t.ops->default_instance(), t);
}

// Writes the field's value when the field is present; returns false when it
// is left out.
bool write_value(std::string& out, const void* msg, const FieldInfo& f, bool oneof_member) {
    switch (f.kind) {
        case FieldKind::String: {
            const auto& s = at<std::string>(msg, f);
            if (s.empty() && !oneof_member) return false;
            common::json::append_string(out, s);
            return true;
        }
        case FieldKind::Bool:
            if (!at<bool>(msg, f)) return false;
            out += "true";
            return true;
        case FieldKind::Int32: {
            std::int32_t v = at<std::int32_t>(msg, f);
            if (v == 0) return false;
            append_int(out, v);
            return true;
        }
        case FieldKind::Int64: {
            std::int64_t v = at<std::int64_t>(msg, f);
            if (v == 0) return false;
            out += '"';
            append_int(out, v);
            out += '"';
            return true;
        }
        case FieldKind::Enum: {
            std::int32_t n = at<OpenEnumStorage>(msg, f).number;
            if (n == 0) return false;
            append_enum(out, n, *f.enumeration);
            return true;
        }
        case FieldKind::OptionalString: {
            const auto& v = at<std::optional<std::string>>(msg, f);
            if (!v) return false;
            common::json::append_string(out, *v);
            return true;
        }
        case FieldKind::OptionalBool: {
            const auto& v = at<std::optional<bool>>(msg, f);
            if (!v) return false;
            out += *v ? "true" : "false";
            return true;
        }
        case FieldKind::OptionalInt32: {
            const auto& v = at<std::optional<std::int32_t>>(msg, f);
            if (!v) return false;
            append_int(out, *v);
            return true;
        }
        case FieldKind::OptionalInt64: {
            const auto& v = at<std::optional<std::int64_t>>(msg, f);
            if (!v) return false;
            out += '"';
            append_int(out, *v);
            out += '"';
            return true;
        }
        case FieldKind::OptionalEnum: {
            const auto& v = at<OptionalEnumStorage>(msg, f);
            if (!v.set) return false;
            append_enum(out, v.number, *f.enumeration);
            return true;
        }
        case FieldKind::StringList: {
            const auto& v = at<std::vector<std::string>>(msg, f);
            if (v.empty()) return false;
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ',';
                common::json::append_string(out, v[i]);
            }
            out += ']';
            return true;
        }
        case FieldKind::MessageList: {
            const MessageOps& ops = *f.message->ops;
            const void* list = field_ptr(msg, f);
            std::size_t n = ops.list_size(list);
            if (n == 0) return false;
            out += '[';
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                append_json(out, ops.list_at(list, i), *f.message);
            }
            out += ']';
            return true;
        }
        case FieldKind::Map: {
            const auto& m = at<StringMap>(msg, f);
            if (m.empty()) return false;
            out += '{';
            bool first = true;
            for (const auto& [k, v] : m) {
                if (!first) out += ',';
                first = false;
                common::json::append_string(out, k);
                out += ':';
                common::json::append_string(out, v);
            }
            out += '}';
            return true;
        }
        case FieldKind::Message: {
            const void* storage = field_ptr(msg, f);
            if (!static_cast<const OptionalMessageStorage*>(storage)->ptr && !oneof_member) return false;
            append_nested(out, storage, *f.message);
            return true;
        }
    }
    return false;
}

void write_entry(std::string& out, const void* msg, const FieldInfo& f, bool oneof_member, bool& first) {
    std::size_t mark = out.size();
    if (!first) out += ',';
    common::json::append_string(out, f.name);
    out += ':';
    if (write_value(out, msg, f, oneof_member)) {
        first = false;
    } else {
        out.resize(mark);
    }
}

}  // namespace

void append_json(std::string& out, const void* msg, const MessageTable& t) {
    out += '{';
    bool first = true;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.oneof < 0) write_entry(out, msg, f, false, first);
    }
    for (std::uint32_t g = 0; g < t.oneof_count; ++g) {
        int m = active_member(msg, t, g);
        if (m >= 0) write_entry(out, msg, t.fields[m], true, first);
    }
    out += '}';
}

std::string to_json(const void* msg, const MessageTable& t) {
    std::string out;
    out.reserve(128);
    append_json(out, msg, t);
    return out;
}

}  // namespace common::model
