// The JSON writer engine: one compact JSON object per message, straight into
// the caller's buffer; the well-known messages of a JSON form of their own
// (MessageTable::json_form) in that form. Writing fails only on a value that
// JSON cannot hold (a timestamp out of range, a number in a Value that is NaN
// or infinite); the first one met in writing order gives the error text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/model/types.hpp"
#include "common/text/base64.hpp"
#include "common/text/float.hpp"
#include "common/text/rfc3339.hpp"

namespace common::model {
namespace {

// Twenty-four bytes hold the longest 64-bit value, since "-9223372036854775808" takes 20
// characters. That is why the error code of to_chars goes unchecked here.
template <class I>
void append_int(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A number that the table does not know is written as a bare number, so an enum value without a
// name still reaches the output.
void append_enum(std::string& out, std::int32_t n, const EnumTable& e) {
    if (const EnumValueInfo* v = e.by_number(n)) {
        common::json::append_string(out, v->name);
    } else {
        append_int(out, n);
    }
}

// One scalar value as JSON: 64-bit integers quoted, bytes in base64.
template <class T>
void scalar(std::string& out, const FieldInfo& f, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        // String and Bytes fields share std::string as their C++ type, so only the field's
        // declared type tells which form to write.
        if (f.type == FieldType::Bytes) {
            out += '"';
            common::text::append_base64(out, v);
            out += '"';
        } else {
            common::json::append_string(out, v);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        // The quotes protect the digits from readers that hold JSON numbers as doubles:
        // 9007199254740993 would come back as 9007199254740992.
        out += '"';
        append_int(out, v);
        out += '"';
    } else if constexpr (std::is_floating_point_v<T>) {
        // A non-finite number in an ordinary field becomes a string and does not fail the write,
        // unlike one in write_json_value.
        if (std::isnan(v)) {
            out += "\"NaN\"";
        } else if (std::isinf(v)) {
            out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
        } else {
            char buf[32];
            // Without a precision, to_chars gives the shortest digits that read back to the same
            // T. A float 0.1 is therefore written as 0.1, provided it is not widened to double
            // first. The longest double form takes 24 characters, so the buffer is large enough.
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
        }
    } else {
        append_int(out, v);
    }
}

// The writer of one body: the buffer and the first failure's text.
struct Out {
    // Text goes straight into the caller's string, so whatever was written before a failure stays
    // there. An empty error means success; a failing step must therefore leave a non-empty text.
    std::string& s;
    std::string error;
    bool ok() const { return error.empty(); }
};

void write_message(Out& out, const void* msg, const MessageTable& t);

// A null pointer stands for an unset message. It can get here when a oneof member is active but
// holds no message, and the type's default instance is then written in its place.
void append_nested(Out& out, const void* storage, const MessageTable& t) {
    const void* p = static_cast<const OptionalMessageStorage*>(storage)->ptr;
    write_message(out, p ? p : t.ops->default_instance(), t);
}

// A map entry's value at its default (the entry writes nothing for it).
void append_default(Out& out, const FieldInfo& f) {
    if (f.type == FieldType::Message) {
        write_message(out, f.message->ops->default_instance(), *f.message);
    } else if (f.type == FieldType::String || f.type == FieldType::Bytes) {
        out.s += "\"\"";
    } else if (f.type == FieldType::Bool) {
        out.s += "false";
    } else if (f.type == FieldType::Enum) {
        append_enum(out.s, 0, *f.enumeration);
    } else if (f.type == FieldType::Int64 || f.type == FieldType::SInt64 || f.type == FieldType::SFixed64 ||
               f.type == FieldType::UInt64 || f.type == FieldType::Fixed64) {
        // These constants must match what scalar() writes for zero: quoted for 64-bit integers,
        // and a plain 0 for smaller integers and floating-point types.
        out.s += "\"0\"";
    } else {
        out.s += '0';
    }
}

bool write_value(Out& out, const void* msg, const FieldInfo& f);

// The places of a map's entries in writing order: by key when the keys are
// strings (so that equal maps write alike), else as held.
std::vector<std::size_t> entry_order(const MessageTable& entry, const void* list, std::size_t n) {
    // Only positions are sorted; the list itself stays untouched. Entries held with keys "b", "a"
    // give the order {1, 0}.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    const FieldInfo& key = entry.fields[0];
    if (key.type == FieldType::String && n > 1) {
        auto key_of = [&](std::size_t i) -> const std::string& {
            return at<std::string>(entry.ops->list_at(list, i), key);
        };
        // Keys compare byte by byte, so "B" comes before "a". The stable sort keeps entries with
        // equal keys in the order they are held.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
    }
    return order;
}

// Writes the field's value when the field is present; returns false when it
// is left out. A oneof member's value is always written.
bool write_value(Out& out, const void* msg, const FieldInfo& f) {
    // Being the active member is information in itself, so the checks below that leave out zero,
    // empty or null values do not apply to a member.
    const bool member = f.presence == Presence::Member;
    if (f.card == Cardinality::Map && f.message != nullptr) {
        // A map held as its entry messages (other than string to string):
        // an object of key (as a JSON string) to value.
        const MessageTable& entry = *f.message;
        const void* list = field_ptr(msg, f);
        std::size_t n = entry.ops->list_size(list);
        if (n == 0) return false;
        out.s += '{';
        bool first = true;
        for (std::size_t i : entry_order(entry, list, n)) {
            if (!first) out.s += ',';
            first = false;
            const void* e = entry.ops->list_at(list, i);
            std::string key;
            // The key gets its own buffer because JSON needs a string here. An int32 key 7 arrives
            // as 7 and gains quotes, while string and 64-bit keys already start with one. An empty
            // string key that write_value leaves out becomes a pair of quotes.
            Out key_out{key, {}};
            write_value(key_out, e, entry.fields[0]);
            if (key.empty() || key.front() != '"') key = '"' + key + '"';
            out.s += key;
            out.s += ':';
            std::size_t mark = out.s.size();
            // The key and colon are already out, so a value that write_value leaves out must be
            // replaced by its default. An entry "a" with an int32 value of 0 thus gives "a":0.
            if (!write_value(out, e, entry.fields[1])) {
                out.s.resize(mark);
                append_default(out, entry.fields[1]);
            }
            // The return value says only that the field is present; the failure travels in
            // out.error. Stopping here keeps the first error and leaves the object unclosed.
            if (!out.ok()) return true;
        }
        out.s += '}';
        return true;
    }
    if (f.card == Cardinality::Map) {
        // With no entry message in the table, the map is held as a StringMap and written in that
        // container's own iteration order.
        const auto& m = at<StringMap>(msg, f);
        if (m.empty()) return false;
        out.s += '{';
        bool first = true;
        for (const auto& [k, v] : m) {
            if (!first) out.s += ',';
            first = false;
            common::json::append_string(out.s, k);
            out.s += ':';
            common::json::append_string(out.s, v);
        }
        out.s += '}';
        return true;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            const void* list = field_ptr(msg, f);
            std::size_t n = ops.list_size(list);
            if (n == 0) return false;
            out.s += '[';
            // Checking ok() before each element stops the loop at the first failure, so a later
            // element cannot replace its error text.
            for (std::size_t i = 0; i < n && out.ok(); ++i) {
                if (i) out.s += ',';
                write_message(out, ops.list_at(list, i), *f.message);
            }
            out.s += ']';
            return true;
        }
        const void* storage = field_ptr(msg, f);
        if (!static_cast<const OptionalMessageStorage*>(storage)->ptr && !member) return false;
        append_nested(out, storage, *f.message);
        return true;
    }
    if (f.type == FieldType::Enum) {
        // With explicit presence the set flag decides, so a zero that was set is written. Without
        // it, zero counts as absent unless the field is a oneof member.
        if (f.presence == Presence::Explicit) {
            const auto& v = at<OptionalEnumStorage>(msg, f);
            if (!v.set) return false;
            append_enum(out.s, v.number, *f.enumeration);
            return true;
        }
        std::int32_t n = at<OpenEnumStorage>(msg, f).number;
        if (n == 0 && !member) return false;
        append_enum(out.s, n, *f.enumeration);
        return true;
    }
    // The lambda runs with the C++ type that belongs to f.type. Cardinality and presence then pick
    // the storage to read: a vector, an optional or a bare T. This choice must agree with how the
    // message struct declares the field.
    return with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if (f.card == Cardinality::Repeated) {
            const auto& v = at<std::vector<T>>(msg, f);
            if (v.empty()) return false;
            out.s += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out.s += ',';
                // The cast gives scalar() a real bool where the library's vector<bool> hands out a
                // proxy object.
                scalar(out.s, f, static_cast<T>(v[i]));
            }
            out.s += ']';
            return true;
        }
        if (f.presence == Presence::Explicit) {
            const auto& v = at<std::optional<T>>(msg, f);
            if (!v) return false;
            scalar(out.s, f, *v);
            return true;
        }
        const T& v = at<T>(msg, f);
        // NaN compares unequal to everything, itself included, so it is never taken for the
        // default and gets written.
        if (v == T{} && !member) return false;
        scalar(out.s, f, v);
        return true;
    });
}

// Writes the comma and name before knowing whether the field is present, then cuts back to the
// mark if it is not. With a = 0 and b = 1, {"a": shrinks to { and "b":1 follows without a comma,
// because first changes only after a value was written.
void write_entry(Out& out, const void* msg, const FieldInfo& f, bool camel, bool& first) {
    std::size_t mark = out.s.size();
    if (!first) out.s += ',';
    common::json::append_string(out.s, camel ? f.json_name : f.name);
    out.s += ':';
    if (write_value(out, msg, f)) {
        first = false;
    } else {
        out.s.resize(mark);
    }
}

// Fields outside a oneof go in table order. Active oneof members are written either at their own
// place in that order or, without the in-place flag, after all other fields, group by group.
// Changing this order changes the output text.
void write_object(Out& out, const void* msg, const MessageTable& t) {
    out.s += '{';
    bool first = true;
    const bool camel = (t.flags & kMessageCamelKeys) != 0;
    const bool in_place = (t.flags & kMessageOneofsInPlace) != 0;
    for (std::uint32_t i = 0; i < t.field_count && out.ok(); ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.oneof < 0) {
            write_entry(out, msg, f, camel, first);
        } else if (in_place && active_member(msg, t, static_cast<std::uint32_t>(f.oneof)) == static_cast<int>(i)) {
            write_entry(out, msg, f, camel, first);
        }
    }
    if (!in_place) {
        for (std::uint32_t g = 0; g < t.oneof_count && out.ok(); ++g) {
            int m = active_member(msg, t, g);
            if (m >= 0) write_entry(out, msg, t.fields[m], camel, first);
        }
    }
    out.s += '}';
}

// --- the well-known forms (fields by number, as table.hpp lists them) ---

void write_timestamp(Out& out, const void* msg, const MessageTable& t) {
    const FieldInfo* seconds = t.field_by_number(1);
    const FieldInfo* nanos = t.field_by_number(2);
    // A table without one of the two fields reads as zero for it.
    common::text::Timestamp ts{seconds ? at<std::int64_t>(msg, *seconds) : 0, nanos ? at<std::int32_t>(msg, *nanos) : 0};
    out.s += '"';
    // A failed append puts its reason into out.error and leaves the opening quote in the buffer;
    // callers learn of it through ok().
    if (!common::text::append_rfc3339(out.s, ts, out.error)) return;
    out.s += '"';
}

constexpr std::string_view kNonFinite = "Value.number_value must be finite; NaN and Infinity are not valid JSON numbers";

void write_json_value(Out& out, const void* msg, const MessageTable& t) {
    // A oneof with no active member is written as null, as is a table without any oneof.
    int m = t.oneof_count ? active_member(msg, t, 0) : -1;
    if (m < 0) {
        out.s += "null";
        return;
    }
    const FieldInfo& f = t.fields[m];
    switch (f.number) {
    case 2: {
        double v = at<double>(msg, f);
        // Quoting NaN as scalar() does would make it read back as a string value, so the write
        // fails here instead.
        if (!std::isfinite(v)) {
            out.error = kNonFinite;
            return;
        }
        common::text::append_json_float(out.s, v);
        return;
    }
    case 3: common::json::append_string(out.s, at<std::string>(msg, f)); return;
    case 4: out.s += at<bool>(msg, f) ? "true" : "false"; return;
    case 5:
    // Nested structs and lists go back through write_message, where their own json_form selects
    // the brackets. Depth of nesting is therefore depth of recursion.
    case 6: append_nested(out, field_ptr(msg, f), *f.message); return;
    default: out.s += "null"; return;  // null_value, whatever its number
    }
}

// A Struct's fields (an object, every entry written) or a ListValue's values
// (an array); empty ones too.
void write_collection(Out& out, const void* msg, const MessageTable& t, bool object) {
    const FieldInfo* f = t.field_by_number(1);
    // For an empty collection write_value returns false before appending anything, so the literal
    // brackets can follow directly.
    if (f == nullptr || !write_value(out, msg, *f)) out.s += object ? "{}" : "[]";
}

// The root and every nested message pass through this switch, so the special forms apply at any
// depth.
void write_message(Out& out, const void* msg, const MessageTable& t) {
    switch (t.json_form) {
    case JsonForm::Object: write_object(out, msg, t); return;
    case JsonForm::Timestamp: write_timestamp(out, msg, t); return;
    case JsonForm::Value: write_json_value(out, msg, t); return;
    case JsonForm::Struct: write_collection(out, msg, t, true); return;
    case JsonForm::ListValue: write_collection(out, msg, t, false); return;
    }
}

}  // namespace

// Appends to out without clearing it. On failure the partial text stays in out, and error is
// assigned only then.
bool write_json(std::string& out, const void* msg, const MessageTable& t, std::string& error) {
    Out o{out, {}};
    write_message(o, msg, t);
    if (o.ok()) return true;
    error = std::move(o.error);
    return false;
}

// For callers that treat an unwritable value as a bad argument: the exception carries the first
// error's text, and out may hold partial JSON.
void append_json(std::string& out, const void* msg, const MessageTable& t) {
    std::string error;
    if (!write_json(out, msg, t, error)) throw std::invalid_argument(error);
}

std::string to_json(const void* msg, const MessageTable& t) {
    std::string out;
    // Reserving up front spares short messages the first few regrowths. If append_json throws, the
    // partial text is discarded with this local string.
    out.reserve(128);
    append_json(out, msg, t);
    return out;
}

}  // namespace common::model
