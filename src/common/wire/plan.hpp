// The codec's plan of a message: its table's rows as the encoder and the
// decoder walk them (see codec.hpp), and the small helpers both share
// (wire types, varint sizes, a scalar's wire bits). Included by the codec's
// own sources only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/model/table.hpp"
#include "common/model/types.hpp"
#include "common/wire/codec.hpp"

namespace common::wire::detail {

using namespace common::model;

enum Wire : std::uint32_t { kVarint = 0, kI64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kI32 = 5 };

constexpr std::uint32_t wire_of(FieldType t) {
    switch (t) {
        case FieldType::String:
        case FieldType::Bytes:
        case FieldType::Message: return kLen;
        case FieldType::Fixed64:
        case FieldType::SFixed64:
        case FieldType::Double: return kI64;
        case FieldType::Fixed32:
        case FieldType::SFixed32:
        case FieldType::Float: return kI32;
        default: return kVarint;
    }
}

inline std::size_t varint_size(std::uint64_t v) { return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7; }
// The low 56 bits of `v` spread into eight 7-bit groups, one per byte,
// least significant first (the varint bytes without continuation bits).
inline std::uint64_t scatter7(std::uint64_t v) {
    std::uint64_t x = (v & 0x000000000FFFFFFFu) | ((v << 4) & 0x0FFFFFFF00000000u);
    x = (x & 0x00003FFF00003FFFu) | ((x << 2) & 0x3FFF00003FFF0000u);
    x = (x & 0x007F007F007F007Fu) | ((x << 1) & 0x7F007F007F007F00u);
    return x;
}

inline std::size_t tag_size(std::uint32_t number) {
    return number < 16 ? 1 : varint_size(std::uint64_t{number} << 3);
}

// The wire bits of a scalar value of the row's type (varint value or the
// fixed-width bits).
template <class T>
inline std::uint64_t to_bits(FieldType type, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        if (type == FieldType::SInt32)
            return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
        if (type == FieldType::SFixed32) return static_cast<std::uint32_t>(v);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (type == FieldType::SInt64)
            return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
        return static_cast<std::uint64_t>(v);
    } else {
        return static_cast<std::uint64_t>(v);  // uint32, uint64
    }
}

template <class T>
inline T from_bits(FieldType type, std::uint64_t b) {
    if constexpr (std::is_same_v<T, bool>) {
        return b != 0;
    } else if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(b));
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>(b);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        if (type == FieldType::SInt32) {
            auto u = static_cast<std::uint32_t>(b);
            return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1)));
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (type == FieldType::SInt64) return static_cast<std::int64_t>((b >> 1) ^ (0 - (b & 1)));
        return static_cast<std::int64_t>(b);
    } else {
        return static_cast<T>(b);
    }
}

inline std::size_t bits_size(std::uint32_t wire, std::uint64_t bits) {
    return wire == kVarint ? varint_size(bits) : wire == kI64 ? 8 : 4;
}

// Visits the rows of a table in field-number order.
template <class Fn>
inline void in_number_order(const MessageTable& t, Fn&& fn) {
    for (std::uint32_t k = 0; k < t.field_count; ++k) fn(t.fields[t.number_order ? t.number_order[k] : k], k);
}

inline const UnknownFieldList& unknowns(const void* msg, const MessageTable& t) {
    return *reinterpret_cast<const UnknownFieldList*>(static_cast<const char*>(msg) + t.unknown_fields_offset);
}
inline UnknownFieldList& unknowns(void* msg, const MessageTable& t) {
    return *reinterpret_cast<UnknownFieldList*>(static_cast<char*>(msg) + t.unknown_fields_offset);
}

// Whether a row of a oneof is its group's active member.
inline bool active(const void* msg, const MessageTable& t, const FieldInfo& f) {
    const OneofInfo& o = t.oneofs[f.oneof];
    std::uint32_t c;
    std::memcpy(&c, static_cast<const char*>(msg) + o.case_offset, sizeof c);
    return c != 0 && o.first_field + c - 1 == static_cast<std::uint32_t>(&f - t.fields);
}

// A map's storage: a StringMap (string keys and values, no entry table), or
// a list of entry messages (the row's `message` is the entry's table).
inline bool string_map(const FieldInfo& f) { return f.card == Cardinality::Map && f.message == nullptr; }

// Unaligned loads and stores of a field's storage.
inline std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline std::uint32_t load32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------- plans

// A message's rows as the codec walks them, made once per table from its
// rows: compact entries in field-number order (the encoder walks them from
// the last), each saying in one code how its storage is read and written,
// with its tag's bytes ready, a nested message's plan linked, and an index
// from field number to entry for the decoder.
enum class Op : std::uint8_t {
    Other,  // any other row: the per-row paths (write_field, Decoder::field)
    // Singular numbers and strings of implicit storage (implicit presence,
    // a oneof member, a map entry's key or value).
    Bool,
    Int32,   // int32 and enum: sign-extended to 64 bits
    UInt32,
    SInt32,
    Int64,   // int64 and uint64
    SInt64,
    Fixed32, // fixed32, sfixed32, float (by their bits)
    Fixed64, // fixed64, sfixed64, double
    String,
    Bytes,
    Message,      // a singular nested message (OptionalMessageStorage)
    MessageList,  // a list of nested messages
    EntryList,    // a map held as a list of entry messages
    StringMap,    // a map of strings to strings (written by write_field)
    StringList,   // a list of strings (written by write_field)
    BytesList,    // a list of bytes (written by write_field)
};

struct Plan;

// How the decoder's short path reads a field (see Plan::fast): its dispatch
// word and, for a oneof member, where its group's case is and the case
// that makes it the active one (read without reaching the entry).
struct Dispatch {
    std::uint64_t word;  // 0 for Other
    std::uint32_t case_offset;
    std::uint32_t case_value;
};

struct Entry {
    std::uint32_t number;
    std::uint32_t offset;
    Op op;
    std::uint8_t wire;     // the row's own wire type
    std::uint8_t tag_len;  // bytes of the tag
    bool member;           // a oneof member: the active one when the case holds `go.case_value`
    std::uint64_t tag_word;  // the tag's bytes at the top of a little-endian word
    // For the encoder: when the storage's first eight bytes masked by this
    // are zero, the field is absent (a number of implicit presence, an unset
    // message); 0: no such test.
    std::uint64_t zero_mask;
    const FieldInfo* f;
    const Plan* sub;         // a nested message's or a list-held map entry's plan
    const MessageOps* ops;   // the nested message's operations
    Dispatch go;
};

// A decoder's dispatch word: the entry's code (bits 0-7), whether it is a
// oneof member (bit 8), its place (bits 16-31) and its storage's offset
// (bits 32-63), so a number or string is stored without reading its entry.
inline constexpr std::uint64_t kMemberBit = 0x100;
inline Op op_of_word(std::uint64_t w) { return static_cast<Op>(w & 0xFF); }
inline std::uint32_t place_of_word(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 16) & 0xFFFF; }
inline std::uint32_t offset_of_word(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }

struct Plan {
    const MessageTable* t;
    bool entry;        // a map entry: key and value written even when default
    bool string_maps;  // has StringMap rows
    bool list_maps;    // has maps held as lists of entries
    std::uint32_t count;
    std::unique_ptr<Entry[]> entries;  // number order
    // Entry place + 1 by field number (0: no such field) below index_size;
    // numbers above it are looked up by bisection.
    std::unique_ptr<std::uint16_t[]> index;
    std::uint32_t index_size;
    // For a message whose fields are all members of one oneof (no map
    // entry): the place of the entry by case value - 1; else nullptr.
    std::unique_ptr<std::uint16_t[]> by_case;
    // By one-byte tag (field numbers below 16): the entry's dispatch when
    // the tag's wire type is the field's own and its code is not Other;
    // a word of 0 for every other tag.
    Dispatch fast[128] = {};

    const Entry* find(std::uint32_t number) const {
        if (number < index_size) {
            const std::uint16_t i = index[number];
            return i != 0 ? &entries[i - 1] : nullptr;
        }
        std::uint32_t lo = 0, hi = count;
        while (lo < hi) {
            const std::uint32_t mid = (lo + hi) / 2;
            if (entries[mid].number < number) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo < count && entries[lo].number == number ? &entries[lo] : nullptr;
    }
};

// The plan of a table, made on first use and kept for the process.
const Plan& plan_of(const MessageTable& t);

}  // namespace common::wire::detail
