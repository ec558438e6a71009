// The table-walking engines of generated messages: equality, debug text,
// JSON writing, oneof access. JSON reading is in common/model/read.hpp.
//
// Each engine is written once and serves every message through its
// MessageTable; the typed wrappers take any generated message M, whose table
// is found through `message_table(const M*)` (declared by the generator
// beside each message).
#pragma once

#include <cstddef>
#include <string>

#include "common/model/table.hpp"

namespace common::model {

// Field-by-field equality in declaration order, then the unknown fields.
// An unset nested message equals a set one whose message equals the
// default; unset optional scalars never equal set ones.
bool equal(const void* a, const void* b, const MessageTable& t);

// The one-line debug text `Name { field: value, ... }`, or with `pretty`
// the multi-line form (four-space indents, trailing commas).
void append_debug_text(std::string& out, const void* msg, const MessageTable& t, bool pretty = false);
std::string debug_text(const void* msg, const MessageTable& t, bool pretty = false);

// The compact JSON object of a request message: keys in declaration order,
// proto names or lowerCamelCase (kMessageCamelKeys), oneof groups last or in
// place (kMessageOneofsInPlace), defaults left out; nested well-known
// messages in their own JSON form (MessageTable::json_form).
//
// `write_json` appends the body, or fails with the text of the first value
// JSON cannot hold ("invalid Timestamp: ...", "Value.number_value must be
// finite; ..."); the bytes appended by then are no body and must not be sent.
bool write_json(std::string& out, const void* msg, const MessageTable& t, std::string& error);
// The same for messages that hold no Timestamp or Value (their writing
// cannot fail); a failure anyway throws std::invalid_argument with its text.
void append_json(std::string& out, const void* msg, const MessageTable& t);
std::string to_json(const void* msg, const MessageTable& t);

// Oneof access. `active_member` gives the index (into t.fields) of the
// group's active member, or -1. `select_member` makes field `field_index`
// the active member of its group, clearing the other members, and returns
// its storage (a fresh all-default value). `clear_oneof` leaves no member.
int active_member(const void* msg, const MessageTable& t, std::uint32_t oneof_index);
void* select_member(void* msg, const MessageTable& t, std::uint32_t field_index);
void clear_oneof(void* msg, const MessageTable& t, std::uint32_t oneof_index);

// Resets one field to its kind's default (a oneof member: clears its group
// when it is the active member).
void reset_field(void* msg, const MessageTable& t, std::uint32_t field_index);

// Typed oneof access by member pointer, e.g.
//   common::model::select(dep, &Dependency::table).mut().table_full_name = "c.s.t";
//   if (common::model::is_active(dep, &Dependency::table)) ...
// `select` makes the member active (clearing the others) with a fresh
// default value and returns it; `is_active` tells whether it is the active
// member. A pointer to a field that is no oneof member is a programming
// error: `select` then returns the field unchanged and `is_active` false.
int member_index(const MessageTable& t, std::size_t offset);

template <class M, class T>
T& select(M& msg, T M::*member) {
    const MessageTable& t = message_table(static_cast<const M*>(nullptr));
    int i = member_index(t, reinterpret_cast<const char*>(&(msg.*member)) - reinterpret_cast<const char*>(&msg));
    if (i >= 0) select_member(&msg, t, static_cast<std::uint32_t>(i));
    return msg.*member;
}
template <class M, class T>
bool is_active(const M& msg, T M::*member) {
    const MessageTable& t = message_table(static_cast<const M*>(nullptr));
    int i = member_index(t, reinterpret_cast<const char*>(&(msg.*member)) - reinterpret_cast<const char*>(&msg));
    return i >= 0 && active_member(&msg, t, static_cast<std::uint32_t>(t.fields[i].oneof)) == i;
}

// Typed wrappers.
template <class M>
std::string debug_text(const M& m) {
    return debug_text(&m, message_table(static_cast<const M*>(nullptr)));
}
template <class M>
std::string to_json(const M& m) {
    return to_json(&m, message_table(static_cast<const M*>(nullptr)));
}
template <class M>
bool write_json(std::string& out, const M& m, std::string& error) {
    return write_json(out, &m, message_table(static_cast<const M*>(nullptr)), error);
}
template <class M>
void append_json(std::string& out, const M& m) {
    append_json(out, &m, message_table(static_cast<const M*>(nullptr)));
}

}  // namespace common::model
