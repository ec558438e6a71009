// The compact constant tables that describe generated messages and enums.
//
// codegen/ emits, per message, one `MessageTable` with one `FieldInfo` per
// field, and per enum one `EnumTable`. One hand-written engine per behaviour
// walks them (common/model/engine.hpp): equality, debug text, JSON writing,
// record reading. The Python binding walks the same tables for its getters
// and setters.
//
// Reaching a field: `field_ptr(msg, field)` gives the address of the field's
// storage inside a message; its C++ type follows from `FieldInfo::kind`:
//
//   kind            storage type                        notes
//   String          std::string
//   Bool            bool
//   Int32           std::int32_t
//   Int64           std::int64_t
//   Enum            OpenEnumStorage (OpenEnum<E>)       `enumeration` = E's table
//   OptionalString  std::optional<std::string>
//   OptionalBool    std::optional<bool>
//   OptionalInt32   std::optional<std::int32_t>
//   OptionalInt64   std::optional<std::int64_t>
//   OptionalEnum    OptionalEnumStorage (OptionalEnum<E>)
//   StringList      std::vector<std::string>
//   MessageList     std::vector<M>                      `message` = M's table; use its list ops
//   Map             StringMap
//   Message         OptionalMessageStorage (OptionalMessage<M>); `message` = M's table
//
// A oneof member has `oneof` >= 0 and kind String or Message; its group's
// case (`OneofInfo::case_offset`, a std::uint32_t) holds 0 when no member is
// active, else the member's 1-based place in the group. Only the active
// member's storage is meaningful; engines clear the others when they select
// a member (`select_oneof`).
//
// Message-valued storage is created and destroyed only through the nested
// type's `MessageOps`, so type-erased code never needs the C++ type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::json {
struct RecordDesc;
struct EnumDesc;
}  // namespace common::json

namespace common::model {

enum class FieldKind : std::uint8_t {
    String,
    Bool,
    Int32,
    Int64,
    Enum,
    OptionalString,
    OptionalBool,
    OptionalInt32,
    OptionalInt64,
    OptionalEnum,
    StringList,
    MessageList,
    Map,
    Message,
};

// Field flags.
inline constexpr std::uint8_t kFieldSecret = 1;  // debug text prints "[REDACTED]"

struct MessageTable;
struct EnumTable;

struct FieldInfo {
    std::string_view name;        // proto name, lower snake case; the written JSON key
    std::string_view json_name;   // lowerCamelCase read key (equal to name for one word)
    std::string_view json_alias;  // one more read key from the schema, or empty
    std::string_view variant;     // oneof member: its UpperCamel variant name for debug text
    std::uint32_t offset;         // of the storage inside the message
    FieldKind kind;
    std::uint8_t flags;
    std::int16_t oneof;           // index into MessageTable::oneofs, or -1
    const MessageTable* message;  // Message, MessageList
    const EnumTable* enumeration; // Enum, OptionalEnum
};

struct OneofInfo {
    std::string_view name;      // group name, as in "multiple oneof fields set for '<name>'"
    std::uint32_t case_offset;  // std::uint32_t: 0 none, else 1-based member place
    std::uint16_t first_field;  // members are fields[first_field .. first_field + count)
    std::uint16_t count;
};

// Type-erased operations on one message type M (made by common/model/ops.hpp).
struct MessageOps {
    const void* (*default_instance)();
    void* (*create)();                  // new M{}
    void (*destroy)(void*);             // delete (M*)
    void (*assign)(void* dst, const void* src);  // *dst = *src (deep copy)
    // std::vector<M> operations, for MessageList fields.
    std::size_t (*list_size)(const void* list);
    const void* (*list_at)(const void* list, std::size_t i);
    void* (*list_append)(void* list);   // emplace_back(), returns the new element
    void (*list_clear)(void* list);
};

// Message flags (what the schema asks for; the engines serve every message).
inline constexpr std::uint32_t kMessageWriter = 1;  // has a JSON request-body writer
inline constexpr std::uint32_t kMessageReader = 2;  // has a JSON record reader
inline constexpr std::uint32_t kMessageDebug = 4;   // has a debug text (a Python model class)

struct MessageTable {
    std::string_view name;       // short name: "Table"; record expectation "struct Table"
    std::string_view full_name;  // "tables.v1.Table"
    std::string_view doc;        // documentation of the Python class
    const FieldInfo* fields;
    std::uint32_t field_count;
    const OneofInfo* oneofs;
    std::uint32_t oneof_count;
    std::uint32_t unknown_fields_offset;  // UnknownFieldList
    std::uint32_t flags;
    const MessageOps* ops;
    // The JSON record engine's description of the same message (key table,
    // reader kinds, dialect); see common/model/read.hpp.
    const common::json::RecordDesc* record;
};

struct EnumValueInfo {
    std::string_view name;
    std::int32_t number;
};

struct EnumTable {
    std::string_view name;       // short name: "TableType"
    std::string_view full_name;  // "tables.v1.TableType"
    const EnumValueInfo* values; // sorted by number, no duplicates
    std::uint32_t value_count;
    const common::json::EnumDesc* reader;  // the JSON readers' name table

    // The declared value with this number, or nullptr.
    const EnumValueInfo* by_number(std::int32_t n) const;
    // The declared value with exactly this name (case-sensitive), or nullptr.
    const EnumValueInfo* by_name(std::string_view name) const;
};

// Every message and enum table of one generated family, in schema order
// (`<family>/index.gen.hpp` declares `sdk_gen::<family>_index`).
struct FamilyIndex {
    const MessageTable* const* messages;
    std::uint32_t message_count;
    const EnumTable* const* enums;
    std::uint32_t enum_count;
};

inline void* field_ptr(void* msg, const FieldInfo& f) { return static_cast<char*>(msg) + f.offset; }
inline const void* field_ptr(const void* msg, const FieldInfo& f) {
    return static_cast<const char*>(msg) + f.offset;
}

}  // namespace common::model
