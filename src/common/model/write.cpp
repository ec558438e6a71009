// The JSON writer engine: one compact JSON object per message, straight into
// the caller's buffer.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/model/types.hpp"
#include "common/text/base64.hpp"

namespace common::model {
namespace {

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

// One scalar value as JSON: 64-bit integers quoted, bytes in base64.
template <class T>
void scalar(std::string& out, const FieldInfo& f, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (f.type == FieldType::Bytes) {
            out += '"';
            out += common::text::base64_encode(v);
            out += '"';
        } else {
            common::json::append_string(out, v);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        out += '"';
        append_int(out, v);
        out += '"';
    } else if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) {
            out += "\"NaN\"";
        } else if (std::isinf(v)) {
            out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
        } else {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
        }
    } else {
        append_int(out, v);
    }
}

bool write_value(std::string& out, const void* msg, const FieldInfo& f);

// A map entry's value at its default (the entry writes nothing for it).
void append_default(std::string& out, const FieldInfo& f) {
    if (f.type == FieldType::Message) {
        append_json(out, f.message->ops->default_instance(), *f.message);
    } else if (f.type == FieldType::String || f.type == FieldType::Bytes) {
        out += "\"\"";
    } else if (f.type == FieldType::Bool) {
        out += "false";
    } else if (f.type == FieldType::Enum) {
        append_enum(out, 0, *f.enumeration);
    } else if (f.type == FieldType::Int64 || f.type == FieldType::SInt64 || f.type == FieldType::SFixed64 ||
               f.type == FieldType::UInt64 || f.type == FieldType::Fixed64) {
        out += "\"0\"";
    } else {
        out += '0';
    }
}

// Writes the field's value when the field is present; returns false when it
// is left out. A oneof member's value is always written.
bool write_value(std::string& out, const void* msg, const FieldInfo& f) {
    const bool member = f.presence == Presence::Member;
    if (f.card == Cardinality::Map && f.message != nullptr) {
        // A map held as its entry messages (other than string to string):
        // an object of key (as a JSON string) to value.
        const MessageTable& entry = *f.message;
        const void* list = field_ptr(msg, f);
        std::size_t n = entry.ops->list_size(list);
        if (n == 0) return false;
        out += '{';
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            const void* e = entry.ops->list_at(list, i);
            std::string key;
            write_value(key, e, entry.fields[0]);
            if (key.empty() || key.front() != '"') key = '"' + key + '"';
            out += key;
            out += ':';
            std::size_t mark = out.size();
            if (!write_value(out, e, entry.fields[1])) {
                out.resize(mark);
                append_default(out, entry.fields[1]);
            }
        }
        out += '}';
        return true;
    }
    if (f.card == Cardinality::Map) {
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
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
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
        const void* storage = field_ptr(msg, f);
        if (!static_cast<const OptionalMessageStorage*>(storage)->ptr && !member) return false;
        append_nested(out, storage, *f.message);
        return true;
    }
    if (f.type == FieldType::Enum) {
        if (f.presence == Presence::Explicit) {
            const auto& v = at<OptionalEnumStorage>(msg, f);
            if (!v.set) return false;
            append_enum(out, v.number, *f.enumeration);
            return true;
        }
        std::int32_t n = at<OpenEnumStorage>(msg, f).number;
        if (n == 0 && !member) return false;
        append_enum(out, n, *f.enumeration);
        return true;
    }
    return with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if (f.card == Cardinality::Repeated) {
            const auto& v = at<std::vector<T>>(msg, f);
            if (v.empty()) return false;
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ',';
                scalar(out, f, static_cast<T>(v[i]));
            }
            out += ']';
            return true;
        }
        if (f.presence == Presence::Explicit) {
            const auto& v = at<std::optional<T>>(msg, f);
            if (!v) return false;
            scalar(out, f, *v);
            return true;
        }
        const T& v = at<T>(msg, f);
        if (v == T{} && !member) return false;
        scalar(out, f, v);
        return true;
    });
}

void write_entry(std::string& out, const void* msg, const FieldInfo& f, bool camel, bool& first) {
    std::size_t mark = out.size();
    if (!first) out += ',';
    common::json::append_string(out, camel ? f.json_name : f.name);
    out += ':';
    if (write_value(out, msg, f)) {
        first = false;
    } else {
        out.resize(mark);
    }
}

}  // namespace

void append_json(std::string& out, const void* msg, const MessageTable& t) {
    out += '{';
    bool first = true;
    const bool camel = (t.flags & kMessageCamelKeys) != 0;
    const bool in_place = (t.flags & kMessageOneofsInPlace) != 0;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.oneof < 0) {
            write_entry(out, msg, f, camel, first);
        } else if (in_place && active_member(msg, t, static_cast<std::uint32_t>(f.oneof)) == static_cast<int>(i)) {
            write_entry(out, msg, f, camel, first);
        }
    }
    if (!in_place) {
        for (std::uint32_t g = 0; g < t.oneof_count; ++g) {
            int m = active_member(msg, t, g);
            if (m >= 0) write_entry(out, msg, t.fields[m], camel, first);
        }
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
