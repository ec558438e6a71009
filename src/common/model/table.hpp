// The one constant table per message and per enum that generated code emits
// and every engine walks: equality, debug text, JSON writing, JSON reading
// (common/json/record.hpp reads these rows directly), the Python classes.
//
// A field row describes the field once, with independent attributes:
//
//   number       the protobuf field number
//   type         the value type (FieldType: String, Bytes, Bool, Int32, ...,
//                Enum, Message); the wire encoding follows from it
//   card         Singular, Repeated or Map
//   presence     Implicit (a default value is absence), Explicit (proto3
//                `optional`, or a message), or Member (a oneof member)
//   offset       of the storage inside the message
//   message /    the nested message's table (Message values) / the enum's
//   enumeration  table (Enum values)
//   name, json_name, json_alias
//                the proto name and the JSON keys read (which key is read
//                first and which one a duplicate names is the dialect's
//                business, common/json/record.hpp)
//
// Storage follows from (type, card, presence); `field_ptr(msg, field)` gives
// its address:
//
//   type \ shape  Singular, Implicit   Singular, Explicit          Repeated
//   String, Bytes  std::string          std::optional<std::string>  std::vector<std::string>
//   Bool           bool                 std::optional<bool>         std::vector<bool>
//   Int32 ...      std::int32_t ...     std::optional<...>          std::vector<...>
//   Enum           OpenEnumStorage      OptionalEnumStorage         std::vector<std::int32_t>
//   Message        OptionalMessageStorage (presence Explicit)       std::vector<M> via M's MessageOps
//
// The scalar C++ types: Int32, SInt32, SFixed32 -> std::int32_t; UInt32,
// Fixed32 -> std::uint32_t; Int64, SInt64, SFixed64 -> std::int64_t; UInt64,
// Fixed64 -> std::uint64_t; Float -> float; Double -> double. A map (card
// Map) of string keys and values without an entry table is a StringMap; any
// other map is a std::vector of its entry messages (`message` is the entry's
// table, flagged kMessageMapEntry), kept free of repeated keys.
//
// A oneof member (presence Member) has `oneof` >= 0 and a singular
// (Implicit-shaped) storage; its group's case (`OneofInfo::case_offset`, a
// std::uint32_t) holds 0 when no member is active, else the member's 1-based
// place in the group. Only the active member's storage is meaningful; engines
// clear the others when they select a member (`select_member`).
//
// Message-valued storage is created and destroyed only through the nested
// type's `MessageOps`, so type-erased code never needs the C++ type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common::json {
struct Dialect;
struct FieldOps;
}  // namespace common::json

namespace common::model {

enum class FieldType : std::uint8_t {
    String,
    Bytes,
    Bool,
    Int32,
    SInt32,
    SFixed32,
    UInt32,
    Fixed32,
    Int64,
    SInt64,
    SFixed64,
    UInt64,
    Fixed64,
    Float,
    Double,
    Enum,
    Message,
};

enum class Cardinality : std::uint8_t { Singular, Repeated, Map };

enum class Presence : std::uint8_t {
    Implicit,  // the default value is absence
    Explicit,  // set or unset (std::optional, OptionalEnumStorage, OptionalMessageStorage)
    Member,    // a oneof member: present when its group's case names it
};

// Field flags.
inline constexpr std::uint8_t kFieldSecret = 1;    // debug text prints "[REDACTED]"
inline constexpr std::uint8_t kFieldUnpacked = 2;  // a numeric list written one tag per element

struct MessageTable;
struct BlockCache;  // common/model/types.hpp
struct EnumTable;

struct FieldInfo {
    std::string_view name;        // proto name, lower snake case; the written JSON key
    std::string_view json_name;   // lowerCamelCase JSON key (equal to name for one word)
    std::string_view json_alias;  // one more read key from the schema, or empty
    std::string_view variant;     // oneof member: its UpperCamel variant name for debug text
    std::uint32_t number;         // protobuf field number
    std::uint32_t offset;         // of the storage inside the message
    FieldType type;
    Cardinality card;
    Presence presence;
    std::uint8_t flags;
    std::int16_t oneof;           // index into MessageTable::oneofs, or -1
    const MessageTable* message;  // Message values: the nested table
    const EnumTable* enumeration; // Enum values: the enum's table
    // The JSON reader's callbacks for holders it does not write itself
    // (enums, nested messages, lists of messages, maps, oneof members).
    const common::json::FieldOps* ops = nullptr;

    constexpr bool repeated() const { return card == Cardinality::Repeated; }
    constexpr bool is_map() const { return card == Cardinality::Map; }
    constexpr bool has_presence() const { return presence == Presence::Explicit; }
    constexpr bool member() const { return presence == Presence::Member; }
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
    // Operations on a list of M (common::model::ListOf<M>), for repeated
    // message fields and maps held as entry lists.
    std::size_t (*list_size)(const void* list);
    const void* (*list_at)(const void* list, std::size_t i);
    void* (*list_append)(void* list);   // emplace_back(), returns the new element
    void (*list_clear)(void* list);
    // Map entry messages held in a list: of entries with equal keys the
    // last one stays, at the place of the first.
    void (*dedupe_entries)(void* list) = nullptr;
    std::size_t size = 0;               // sizeof(M)
    void (*list_reserve)(void* list, std::size_t n) = nullptr;  // reserve(n) (a decoder's hint)
    // create(), a block-cached message's block taken from the given cache
    // (the calling thread's).
    void* (*create_in)(BlockCache& cache) = nullptr;
};

// Message flags (what the schema asks for; the engines serve every message).
inline constexpr std::uint32_t kMessageWriter = 1;  // has a JSON request-body writer
inline constexpr std::uint32_t kMessageReader = 2;  // has a JSON record reader
inline constexpr std::uint32_t kMessageDebug = 4;   // has a debug text (a Python model class)
inline constexpr std::uint32_t kMessageMapEntry = 8;  // a map's entry (key 1, value 2; both always written)
// How the family writes JSON (codegen/family.py): keys in lowerCamelCase (the
// row's json_name) instead of the proto name; the active oneof member at its
// group's place instead of after every other field.
inline constexpr std::uint32_t kMessageCamelKeys = 16;
inline constexpr std::uint32_t kMessageOneofsInPlace = 32;

// The well-known messages whose JSON form is not an object of their fields
// (protobuf's JSON mapping): a Timestamp is an RFC 3339 string, a Value the
// JSON value it holds, a Struct an object of Values, a ListValue an array of
// Values. The generator sets it by the message's full name; the JSON writer
// and reader take a nested message of such a table in its own form (its
// fields by number: Timestamp seconds 1, nanos 2; Value null_value 1,
// number_value 2, string_value 3, bool_value 4, struct_value 5, list_value 6;
// Struct fields 1; ListValue values 1).
enum class JsonForm : std::uint8_t { Object, Timestamp, Value, Struct, ListValue };

struct MessageTable {
    std::string_view name;       // short name: "Table"; record expectation "struct Table"
    std::string_view full_name;  // "tables.v1.Table"
    std::string_view doc;        // documentation of the Python class
    const FieldInfo* fields;     // table order: declaration order, a oneof's members together
    std::uint32_t field_count;
    const OneofInfo* oneofs;
    std::uint32_t oneof_count;
    std::uint32_t unknown_fields_offset;  // UnknownFieldList
    std::uint32_t flags;
    const MessageOps* ops;
    // The JSON dialect the message is read with (common/json/record.hpp).
    const common::json::Dialect* dialect;
    // Field indexes in field-number order; nullptr when the table order is.
    const std::uint16_t* number_order = nullptr;
    JsonForm json_form = JsonForm::Object;

    // The field with this protobuf number, or nullptr.
    const FieldInfo* field_by_number(std::uint32_t n) const {
        for (std::uint32_t i = 0; i < field_count; ++i)
            if (fields[i].number == n) return &fields[i];
        return nullptr;
    }
};

struct EnumValueInfo {
    std::string_view name;
    std::int32_t number;
};

// An enum's one table: its values in declaration order (the zero value
// first), read by the model, the JSON engines and the Python enum class.
struct EnumTable {
    std::string_view name;       // short name: "TableType"
    std::string_view full_name;  // "tables.v1.TableType"
    const EnumValueInfo* values; // declaration order, no duplicate numbers
    std::uint32_t value_count;
    bool sorted = false;         // values ascend by number (lookups by number bisect)

    // The declared value with this number, or nullptr.
    const EnumValueInfo* by_number(std::int32_t n) const;
    // The declared value with exactly this name (case-sensitive), or nullptr.
    const EnumValueInfo* by_name(std::string_view name) const;
    // The name of a declared number, or empty.
    std::string_view name_of(std::int32_t n) const {
        const EnumValueInfo* v = by_number(n);
        return v ? v->name : std::string_view{};
    }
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
