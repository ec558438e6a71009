/*
 * Fills a generated message from a parsed tree, guided by the message's table.
 * read_message_from_value walks the top-level members in document order: ordinary fields are
 * written in place by read_plain, while a oneof member is built apart by read_member and attached
 * only once complete. The first fault returns false with the error set, and fields written before
 * it stay, so a caller should discard the message then.
 */
#include "uc-proto/value_reader.hpp"

#include <cstdint>
#include <optional>

#include "common/json/record.hpp"
#include "common/model/engine.hpp"
#include "common/model/read.hpp"
#include "common/model/types.hpp"

namespace uc_proto {
namespace {

using common::json::invalid_type;
using common::model::FieldInfo;
using common::model::FieldType;
using common::model::MessageTable;
using Type = JsonValue::Type;

// The tree records no positions, so line and column are 0, which the model error's display text
// leaves out.
bool fail(common::json::Error& error, std::string message) {
    error = common::json::Error{std::move(message), 0, 0};
    return false;
}

// Null clears the target instead of skipping it, so a later null also erases text set by an
// earlier spelling of the same field.
bool read_string(const JsonValue& v, std::string& out, common::json::Error& error) {
    if (v.type == Type::string) {
        out = v.string;
        return true;
    }
    if (v.type == Type::null) {
        out.clear();
        return true;
    }
    return fail(error, invalid_type(describe(v), common::json::expect::kStringOrNull));
}

// Null gives 0. Numbers and strings are both accepted as input, with the message's dialect passed
// to the conversion; a failed conversion supplies its own message.
bool read_int64(const JsonValue& v, const common::json::Dialect& d, std::int64_t& out, common::json::Error& error) {
    std::string message;
    switch (v.type) {
        case Type::null: out = 0; return true;
        case Type::number:
            if (common::json::int64_from_number(v.number, d, out, message)) return true;
            return fail(error, std::move(message));
        case Type::string:
            if (common::json::int64_from_string(v.string, d, out, message)) return true;
            return fail(error, std::move(message));
        default: return fail(error, invalid_type(describe(v), d.int64_expected));
    }
}

bool read_plain(const JsonValue& v, void* msg, const MessageTable& t, const FieldInfo& f, common::json::Error& error) {
    void* storage = common::model::field_ptr(msg, f);
    // Only singular fields without explicit presence are handled. The type must be tested before
    // the cast, because the storage pointer is untyped and a wrong cast would write over other
    // data.
    const bool plain = f.card == common::model::Cardinality::Singular && f.presence != common::model::Presence::Explicit;
    if (plain && f.type == FieldType::String) return read_string(v, *static_cast<std::string*>(storage), error);
    if (plain && f.type == FieldType::Int64) {
        return read_int64(v, *t.dialect, *static_cast<std::int64_t*>(storage), error);
    }
    return fail(error, "unsupported field kind for `" + std::string(f.name) + "`");
}

// A member message made of string fields: an object or a positional array.
bool read_member(const JsonValue& v, void* msg, const MessageTable& t, common::json::Error& error) {
    if (v.type == Type::object) {
        // Tracked by field and not by key, so two spellings of one field are a duplicate here,
        // unlike at the top level.
        std::vector<bool> seen(t.field_count, false);
        for (const auto& [key, value] : v.object) {
            std::size_t slot = common::model::field_for_key(t, key);
            // A slot at or past the field count means an unknown key, which is ignored whatever
            // its value.
            if (slot >= t.field_count) continue;
            const FieldInfo& f = t.fields[slot];
            if (seen[slot]) return fail(error, "duplicate field `" + std::string(f.name) + "`");
            seen[slot] = true;
            if (!read_plain(value, msg, t, f, error)) return false;
        }
        return true;
    }
    if (v.type == Type::array) {
        // Elements fill the fields in table order. A shorter array leaves the remaining fields as
        // created; with three fields, a fourth element fails as "invalid length 4".
        if (v.array.size() > t.field_count) {
            return fail(error, "invalid length " + std::to_string(v.array.size()) + ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < v.array.size(); ++i) {
            if (!read_plain(v.array[i], msg, t, t.fields[i], error)) return false;
        }
        return true;
    }
    return fail(error, invalid_type(describe(v), "struct " + std::string(t.name)));
}

}  // namespace

bool read_message_from_value(const JsonValue& value, void* msg, const MessageTable& t, common::json::Error& error) {
    // The positional array form is accepted for members only, not for the message itself.
    if (value.type != Type::object) return fail(error, invalid_type(describe(value), "struct " + std::string(t.name)));
    // No repeat check is made for ordinary fields: {"expirationTime": 1, "expiration_time": 2}
    // writes the same field twice and ends with 2.
    for (const auto& [key, v] : value.object) {
        std::size_t slot = common::model::field_for_key(t, key);
        if (slot >= t.field_count) continue;
        const FieldInfo& f = t.fields[slot];
        if (f.oneof < 0) {
            if (!read_plain(v, msg, t, f, error)) return false;
            continue;
        }
        // A null member does not select its group, so it never conflicts with another member that
        // has a value.
        if (v.type == Type::null) continue;
        if (f.type != FieldType::Message) return fail(error, "unsupported member kind for `" + std::string(f.name) + "`");
        // The member is read completely before the group is tested.
        const MessageTable& mt = *f.message;
        // This function owns the new member until it is handed to the holder; both failure cases
        // below must destroy it.
        void* member = mt.ops->create();
        bool ok = read_member(v, member, mt, error);
        // A malformed second member therefore reports its own fault, and a well-formed one reports
        // the conflict. The same member given under both spellings conflicts too.
        if (ok && common::model::active_member(msg, t, static_cast<std::uint32_t>(f.oneof)) >= 0) {
            ok = fail(error, "multiple oneof fields set for '" + std::string(t.oneofs[f.oneof].name) + "'");
        }
        if (ok) {
            auto* holder = static_cast<common::model::OptionalMessageStorage*>(
                common::model::select_member(msg, t, static_cast<std::uint32_t>(slot)));
            // Whatever the holder had is released before the pointer is replaced; from then on the
            // message owns the member.
            mt.ops->destroy(holder->ptr);
            holder->ptr = member;
        } else {
            mt.ops->destroy(member);
            return false;
        }
    }
    return true;
}

}  // namespace uc_proto
