// The record engine: reads one reply record (a JSON object keyed by field
// name, or a JSON array of field values in declaration order) into a C++
// struct, driven by the struct's one constant table (common/model/table.hpp:
// a `MessageTable` of `FieldInfo` rows, the same rows every other engine
// walks).
//
// How it reads a row. The keys accepted are the row's proto name, its
// lowerCamelCase JSON name and its alias; the dialect says which comes first
// (the one a duplicate names). The value is read by the row's type,
// cardinality and presence:
//
//   String             std::string                       null -> ""
//     Explicit         std::optional<std::string>        null -> unset
//   Bytes              the same, from base64 text (standard or URL-safe
//                      alphabet, padded or not)
//   Bool               bool (std::optional<bool>)        null -> false (unset)
//   Int32 / Int64 / UInt32 (and their fixed and zigzag twins)
//                      the integer (std::optional of it) null -> 0 (unset)
//   Enum               any, via ops->set_enum (number)   null -> 0
//     Explicit         any, via ops->set_enum / ops->clear  null -> unset
//   Message            any, via ops->emplace / ops->clear   null -> unset
//   Repeated String    std::vector<std::string>          null -> empty
//   Repeated Message   any, via ops->append / ops->finish   null -> empty
//                      (ops->abandon / ops->clear)
//   Map                string to string: any, via ops->put (all entries at
//                      once) / ops->clear; held as entry messages (string
//                      keys): the entry table's list ops, each value by the
//                      entry's value row; of repeated keys the last stays
//                                                        null -> empty
//   Member (oneof)     the group, via ops->emplace (returns the nested
//                      message or the std::string)       null -> member absent
//
// A message whose table has a JSON form of its own (MessageTable::json_form)
// is read in it wherever it stands (a field, a list element, a map value, a
// oneof member): a Timestamp from an RFC 3339 string ("invalid RFC 3339
// timestamp: {}"; null unsets a field), a Value from any JSON value (null is
// its null kind, so a Value field given null is set; numbers as doubles;
// arrays and objects spend the nesting budget), a Struct from an object, a
// ListValue from an array.
//
// A record is read into a default-constructed value; absent fields keep their
// defaults. On failure the caller discards the partly filled record.
//
//   auto r = common::json::from_slice<tables::v1::Table>(body, tables::v1::Table_message_table);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/model/table.hpp"
#include "common/model/types.hpp"

namespace common::json {

// What differs between the families' readers: the wording of a few expectation
// texts and two rules. The texts go into "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}".
struct Dialect {
    std::string_view int32_expected;    // int32 fields, every failure
    std::string_view uint32_expected;   // uint32 fields, every failure
    std::string_view int64_expected;    // int64 fields, every failure but the next
    std::string_view int64_too_large;   // a non-negative integer above the int64 maximum
    std::string_view enum_range;        // enum number outside the 32-bit range
    std::string_view optional_enum_range;  // the same for an optional enum
    // "duplicate field `{}`" names the field's first key (true) or its field
    // name (false).
    bool duplicate_names_first_key = false;
    // Whether the lowerCamelCase key is a field's first key (else its proto
    // name is).
    bool camel_keys_first = false;
    // Whether values under unknown keys spend the nesting budget.
    bool skipped_values_use_depth = false;
    // Nesting budget of a whole body (at most budget-1 open containers).
    unsigned depth_budget = 128;
    // Where "duplicate field `{}`" points: just after the repeated key's
    // closing quote, checked before anything after it is read (true), or
    // where reading stopped, past whitespace up to the colon (false).
    bool duplicate_at_key_end = false;
};

// Integer expectations worded by bit width ("a 32-bit integer as integer,
// ...", "an integer in the 32-bit range"): the catalog's replies of tables,
// schemas, shares and the other services codegen/family.py names.
extern const Dialect kBitWidthDialect;
// Integer expectations worded by type name ("an i32 as integer, ...", "an
// integer in i32 range"): the catalog's other replies and the model's
// reading helpers.
extern const Dialect kTypeNameDialect;
// Control-plane replies (duplicates name the lowerCamelCase key and point
// at its end; values under unknown keys spend the nesting budget).
extern const Dialect kControlPlaneDialect;

// Expectation texts shared by every family.
namespace expect {
inline constexpr std::string_view kStringOrNull = "a string or null";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kBoolOrNull = "a boolean or null";
inline constexpr std::string_view kBool = "a boolean";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kEnum = "a protobuf enum name string, integer value, or null";
inline constexpr std::string_view kOptionalEnum = "a protobuf enum name string or integer value";
inline constexpr std::string_view kKnownEnumName = "a known enum variant name";
inline constexpr std::string_view kBase64 = "base64 encoded bytes";
}  // namespace expect

// The record engine reads the model's tables.
using EnumValue = common::model::EnumValueInfo;
using EnumDesc = common::model::EnumTable;
using FieldDesc = common::model::FieldInfo;
using RecordDesc = common::model::MessageTable;


// One entry of a string map as read (key, value).
using MapEntry = std::pair<std::string, std::string>;

// Callbacks for holders the engine does not know. `storage` is the field's
// storage in the record being read (FieldInfo::offset).
struct FieldOps {
    // message: make the holder hold a fresh default message and return it.
    // oneof_*: make the group hold this member (default value) and return the
    // member's value (the nested message, or a std::string).
    void* (*emplace)(void* storage) = nullptr;
    // message_list: a new default element at the end of the list being read.
    // `spill` starts null for each list; the ops may keep a side buffer there
    // (so that a long list is moved into place once instead of on every
    // growth); the engine hands it to `finish` or `abandon`.
    void* (*append)(void* storage, void** spill) = nullptr;
    // string_map: the map's whole content, given once the object is read:
    // `n` entries in the order read, to be moved from; of repeated keys the
    // later one wins.
    void (*put)(void* storage, MapEntry* entries, std::size_t n) = nullptr;
    // enumeration / optional_enum: store a number (known or not; the holder
    // decides, as its from_number does).
    void (*set_enum)(void* storage, std::int32_t number) = nullptr;
    // Back to the field's null result (unset, empty, 0); used where a later
    // key replaces an earlier one (records with a oneof group).
    void (*clear)(void* storage) = nullptr;
    // message_list: the list is complete (takes over the side buffer).
    void (*finish)(void* storage, void* spill) = nullptr;
    // message_list: reading failed; frees the side buffer (never null here).
    void (*abandon)(void* spill) = nullptr;
    // message_list, optional: the list will likely hold about `count`
    // elements (estimated from the bytes its first elements took and the
    // bytes left in the body, `left`); the ops may make room for them so
    // that the elements need not move later. Called once a list is long,
    // and again when the estimate proves short.
    void (*plan)(void* storage, void* spill, std::size_t count, std::size_t left) = nullptr;
    // message_list, optional: makes the list hold exactly `n` default
    // elements, `element_size` bytes apart, and returns the first, so that
    // they can be read in place in any order (split.hpp).
    void* (*resize)(void* storage, std::size_t n) = nullptr;
    std::size_t element_size = 0;
};

// Whether a record reads as an object only, with oneof groups (a null
// member is absent, a second member fails with "multiple oneof fields set for
// '{}'", a repeated plain field replaces the earlier value), or also as a
// positional array (a repeated field is "duplicate field `{}`").
inline bool oneof_mode(const RecordDesc& desc) { return desc.oneof_count != 0; }

// The keys of a row: the first one (what a duplicate names when the dialect
// says so) and the other one, or empty.
inline std::string_view first_key(const FieldDesc& f, const Dialect& d) {
    return d.camel_keys_first ? f.json_name : f.name;
}
inline std::string_view other_key(const FieldDesc& f, const Dialect& d) {
    // A one-word name is its own lowerCamelCase form; then the alias counts.
    if (f.json_name != f.name) return d.camel_keys_first ? f.name : f.json_name;
    return f.json_alias;
}

// The slot of a decoded key: a field index, or field_count (ignore).
std::size_t field_for_key(const RecordDesc& desc, std::string_view key);

// Reads one record at the reader's position into `record` (default built).
bool read_record(Reader& r, const RecordDesc& desc, void* record);

// Reads one field's value at the reader's position into its storage.
bool read_field(Reader& r, const FieldDesc& field, const RecordDesc& record, void* storage);

// The whole-body entry: one record, then only whitespace ("trailing
// characters" otherwise). Nothing partial is returned.
template <class T>
Result<T> from_slice(std::string_view body, const RecordDesc& desc) {
    Reader r(body, desc.dialect->depth_budget);
    T out{};
    if (!read_record(r, desc, &out) || !r.finish()) return Err{r.take_error()};
    return Result<T>(std::move(out));
}

// --- Value readers per kind (the reader is positioned before the value) ---
bool read_string(Reader& r, std::string& out);
bool read_optional_string(Reader& r, std::optional<std::string>& out);
// Bytes in base64 (standard or URL-safe alphabet, padded or not); other
// values fail as for strings, bad text with "invalid value: string {},
// expected base64 encoded bytes".
bool read_bytes(Reader& r, std::string& out);
bool read_optional_bytes(Reader& r, std::optional<std::string>& out);
bool read_bool(Reader& r, bool& out);
bool read_optional_bool(Reader& r, std::optional<bool>& out);
bool read_int64(Reader& r, const Dialect& d, std::int64_t& out);
// Plain enum: null gives 0. Optional enum: null gives unset; its errors are
// unpositioned (the enclosing record positions them).
bool read_enum(Reader& r, const Dialect& d, const EnumDesc& e, std::int32_t& number);
bool read_optional_enum(Reader& r, const Dialect& d, const EnumDesc& e, std::optional<std::int32_t>& number);
bool read_string_list(Reader& r, std::vector<std::string>& out);
// An optional google.protobuf.Timestamp in RFC 3339 text: null leaves
// `present` false; a string in another form fails with "invalid RFC 3339
// timestamp: {}" (the text as read); other values expect "a string".
bool read_optional_timestamp(Reader& r, bool& present, std::int64_t& seconds, std::int32_t& nanos);

// --- Conversions shared with the parsed-value readers. Each returns the
// value, or false with the error message (no position) in `error`. ---
bool int64_from_number(const Number& n, const Dialect& d, std::int64_t& out, std::string& error);
bool int64_from_string(std::string_view text, const Dialect& d, std::int64_t& out, std::string& error);
bool int32_from_number(const Number& n, const Dialect& d, std::int32_t& out, std::string& error);
bool int32_from_string(std::string_view text, const Dialect& d, std::int32_t& out, std::string& error);
bool uint32_from_number(const Number& n, const Dialect& d, std::uint32_t& out, std::string& error);
bool uint32_from_string(std::string_view text, const Dialect& d, std::uint32_t& out, std::string& error);
bool enum_from_number(const Number& n, const Dialect& d, std::int32_t& out, std::string& error);
bool optional_enum_from_number(const Number& n, const Dialect& d, std::int32_t& out, std::string& error);

// Ready-made ops for standard holders (generated code may use its own).
template <class M>
inline constexpr FieldOps kOptionalOps{
    [](void* s) -> void* { return &static_cast<std::optional<M>*>(s)->emplace(); },
    nullptr, nullptr, nullptr,
    [](void* s) { static_cast<std::optional<M>*>(s)->reset(); }};
// Lists of messages in a std::vector, which ends up holding exactly the list
// (or, when its length was planned, little more), each element moved at most
// once. A list is read into a side buffer: its first elements into a small
// vector whose room is kept for the next list of the type (one per thread
// and nesting level), the rest into chunks of growing size; once complete it
// is moved into a vector of its size. A long list whose length is estimated
// (`plan`) is moved into a vector of that room early and read on straight
// into it.
template <class M>
struct VectorListOps {
    using List = common::model::ListOf<M>;  // the field's storage
    static constexpr std::size_t kDirect = 16;
    static constexpr std::size_t kMaxChunk = 1024;
    struct Chunk {
        M* data;
        std::size_t size;
        std::size_t used;
    };
    struct Spill {
        std::vector<M> head;  // the first elements
        std::vector<Chunk> chunks;
        std::size_t count = 0;
        // Destroys the elements; keeps the head's room.
        void reset() {
            head.clear();
            for (Chunk& c : chunks) {
                std::destroy_n(c.data, c.used);
                std::allocator<M>().deallocate(c.data, c.size);
            }
            chunks.clear();
            count = 0;
        }
        ~Spill() { reset(); }
    };
    // Side buffers not in use, kept for the thread's next lists.
    static std::vector<std::unique_ptr<Spill>>& pool() {
        thread_local std::vector<std::unique_ptr<Spill>> spills;
        return spills;
    }
    static Spill* acquire() {
        auto& free = pool();
        if (free.empty()) {
            auto* sp = new Spill;
            sp->head.reserve(kDirect);
            return sp;
        }
        Spill* sp = free.back().release();
        free.pop_back();
        return sp;
    }
    static void release(Spill* sp) {
        sp->reset();
        auto& free = pool();
        if (free.size() < 8) {
            free.emplace_back(sp);
        } else {
            delete sp;
        }
    }
    static void* append(void* s, void** spill) {
        auto* v = static_cast<List*>(s);
        auto* sp = static_cast<Spill*>(*spill);
        if ((!sp || sp->count == 0) && v->size() < v->capacity()) return &v->emplace_back();
        if (!sp) *spill = sp = acquire();
        ++sp->count;
        if (sp->head.size() < kDirect) return &sp->head.emplace_back();
        if (sp->chunks.empty() || sp->chunks.back().used == sp->chunks.back().size) {
            std::size_t n = sp->chunks.empty() ? 2 * kDirect : std::min(2 * sp->chunks.back().size, kMaxChunk);
            sp->chunks.push_back(Chunk{std::allocator<M>().allocate(n), n, 0});
        }
        Chunk& c = sp->chunks.back();
        M* element = ::new (static_cast<void*>(c.data + c.used)) M();
        ++c.used;
        return element;
    }
    // Moves the side buffer's elements to the end of the list.
    static void take(List& v, Spill& sp) {
        for (M& e : sp.head) v.push_back(std::move(e));
        for (Chunk& c : sp.chunks)
            for (std::size_t i = 0; i < c.used; ++i) v.push_back(std::move(c.data[i]));
        sp.reset();
    }
    static void finish(void* s, void* spill) {
        auto* v = static_cast<List*>(s);
        auto* sp = static_cast<Spill*>(spill);
        if (sp && sp->count != 0) {
            List out;
            out.reserve(v->size() + sp->count);
            for (M& e : *v) out.push_back(std::move(e));
            take(out, *sp);
            v->swap(out);
        } else if (v->capacity() - v->size() > v->capacity() / 5) {
            v->shrink_to_fit();
        }
        if (sp) release(sp);
    }
    static void abandon(void* spill) { release(static_cast<Spill*>(spill)); }
    // Room for `count` elements, unless the list already went past its side
    // buffer's first part or that room would exceed twice the body bytes left
    // (an estimate thrown off by what follows the list must not make a huge
    // allocation).
    static void plan(void* s, void* spill, std::size_t count, std::size_t left) {
        auto* v = static_cast<List*>(s);
        auto* sp = static_cast<Spill*>(spill);
        if ((sp && !sp->chunks.empty()) || count <= v->capacity() || count > 2 * left / sizeof(M)) return;
        v->reserve(count);
        if (sp) take(*v, *sp);
    }
    static void clear(void* s) { static_cast<List*>(s)->clear(); }
    static void* resize(void* s, std::size_t n) {
        auto* v = static_cast<List*>(s);
        v->clear();
        v->resize(n);
        return v->data();
    }
};

template <class M>
inline constexpr FieldOps kVectorOps{
    nullptr, &VectorListOps<M>::append, nullptr, nullptr, &VectorListOps<M>::clear,
    &VectorListOps<M>::finish, &VectorListOps<M>::abandon, &VectorListOps<M>::plan,
    &VectorListOps<M>::resize, sizeof(M)};
// String maps: a map that can take all entries at once (`assign_entries`,
// later keys winning) gets them so; any other is filled entry by entry.
template <class Map>
void assign_map_entries(void* s, MapEntry* entries, std::size_t n) {
    auto* map = static_cast<Map*>(s);
    if constexpr (requires { map->assign_entries(entries, n); }) {
        map->assign_entries(entries, n);
    } else {
        map->clear();
        for (std::size_t i = 0; i < n; ++i)
            map->insert_or_assign(std::move(entries[i].first), std::move(entries[i].second));
    }
}
template <class Map>
inline constexpr FieldOps kMapOps{
    nullptr, nullptr, &assign_map_entries<Map>, nullptr,
    [](void* s) { static_cast<Map*>(s)->clear(); }};
inline constexpr FieldOps kInt32EnumOps{
    nullptr, nullptr, nullptr,
    [](void* s, std::int32_t n) { *static_cast<std::int32_t*>(s) = n; },
    [](void* s) { *static_cast<std::int32_t*>(s) = 0; }};
inline constexpr FieldOps kOptionalInt32EnumOps{
    nullptr, nullptr, nullptr,
    [](void* s, std::int32_t n) { *static_cast<std::optional<std::int32_t>*>(s) = n; },
    [](void* s) { static_cast<std::optional<std::int32_t>*>(s)->reset(); }};

}  // namespace common::json
