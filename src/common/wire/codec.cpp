// The binary codec engine over the model's tables (see codec.hpp).
#include "common/wire/codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/model/types.hpp"
#include "common/text/utf8.hpp"

namespace common::wire {

const Dialect kFileServiceDialect{100, 1'000'000, 0, false};
const Dialect kSchedulerDialect{100, 1'000'000, 32u << 20, true};

namespace {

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

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// ASCII eight bytes at a time, the last few bytes by overlapping reads.
inline bool valid_utf8(std::string_view s) {
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    const char* d = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;  // the bytes before it are ASCII
    std::uint64_t high;
    if (n >= 8) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, d + i, 8);
            if (w & kHigh) return common::text::is_valid_utf8(s.substr(i));
        }
        std::uint64_t w;
        std::memcpy(&w, d + n - 8, 8);
        high = w & kHigh;
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, d, 4);
        std::memcpy(&b, d + n - 4, 4);
        high = (a | b) & 0x80808080u;
    } else {
        high = n == 0 ? 0 : (static_cast<unsigned char>(d[0]) | static_cast<unsigned char>(d[n / 2]) |
                             static_cast<unsigned char>(d[n - 1])) & 0x80u;
    }
    return high == 0 || common::text::is_valid_utf8(s.substr(i));
}

inline bool active(const void* msg, const MessageTable& t, const FieldInfo& f);

// Sets a string read from the input. An empty one (a field read for the
// first time, a fresh map entry) is made anew from the bytes, which the
// compiler builds inline; assigning goes through the library's general
// replace.
[[gnu::always_inline]] inline void set_string(std::string& out, std::string_view s) {
    if (out.empty()) {
        std::destroy_at(&out);
        std::construct_at(&out, s.data(), s.size());
    } else {
        out.assign(s);
    }
}

// Whether a field has nothing to write, by the cheap tests that settle most
// fields (an unset message, an empty list, a zero number, an empty string).
inline bool plainly_absent(const void* msg, const MessageTable& t, const FieldInfo& f) {
    const void* p = field_ptr(msg, f);
    if (f.presence == Presence::Member) return !active(msg, t, f);
    if (f.presence != Presence::Implicit || f.card == Cardinality::Map) {
        return f.type == FieldType::Message && f.card == Cardinality::Singular && f.presence == Presence::Explicit &&
               static_cast<const OptionalMessageStorage*>(p)->ptr == nullptr;
    }
    if (f.card == Cardinality::Repeated) {
        if (f.type == FieldType::Message) return false;  // its size comes from the message's operations
        if (f.type == FieldType::String || f.type == FieldType::Bytes)
            return static_cast<const std::vector<std::string>*>(p)->empty();
        return false;
    }
    switch (f.type) {
        case FieldType::String:
        case FieldType::Bytes: return static_cast<const std::string*>(p)->empty();
        case FieldType::Bool: return !*static_cast<const bool*>(p);
        case FieldType::Int32:
        case FieldType::SInt32:
        case FieldType::SFixed32:
        case FieldType::UInt32:
        case FieldType::Fixed32:
        case FieldType::Enum: return *static_cast<const std::uint32_t*>(p) == 0;
        case FieldType::Int64:
        case FieldType::SInt64:
        case FieldType::SFixed64:
        case FieldType::UInt64:
        case FieldType::Fixed64: return *static_cast<const std::uint64_t*>(p) == 0;
        default: return false;  // floats go by their bits, in the full test
    }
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

struct Entry {
    std::uint32_t number;
    std::uint32_t offset;
    Op op;
    std::uint8_t wire;     // the row's own wire type
    std::uint8_t tag_len;  // bytes of the tag
    bool member;           // a oneof member: the active one when the case holds `case_value`
    std::uint32_t case_offset;
    std::uint32_t case_value;
    std::uint64_t tag_word;  // the tag's bytes at the top of a little-endian word
    // For the encoder: when the storage's first eight bytes masked by this
    // are zero, the field is absent (a number of implicit presence, an unset
    // message); 0: no such test.
    std::uint64_t zero_mask;
    const FieldInfo* f;
    const Plan* sub;         // a nested message's or a list-held map entry's plan
    const MessageOps* ops;   // the nested message's operations
    // How the decoder's short path reads the field (see Plan::fast); 0 for
    // Other.
    std::uint64_t word;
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
    // By one-byte tag (field numbers below 16): the entry's dispatch word
    // when the tag's wire type is the field's own and its code is not
    // Other; 0 for every other tag.
    std::uint64_t fast[128] = {};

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

Op op_of(const FieldInfo& f) {
    if (f.card == Cardinality::Map) return f.message != nullptr ? Op::EntryList : Op::StringMap;
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) return Op::MessageList;
        return Op::Message;
    }
    if (f.card == Cardinality::Repeated && f.type == FieldType::String) return Op::StringList;
    if (f.card == Cardinality::Repeated && f.type == FieldType::Bytes) return Op::BytesList;
    if (f.card != Cardinality::Singular || f.presence == Presence::Explicit) return Op::Other;
    switch (f.type) {
        case FieldType::Bool: return Op::Bool;
        case FieldType::Int32:
        case FieldType::Enum: return Op::Int32;
        case FieldType::UInt32: return Op::UInt32;
        case FieldType::SInt32: return Op::SInt32;
        case FieldType::Int64:
        case FieldType::UInt64: return Op::Int64;
        case FieldType::SInt64: return Op::SInt64;
        case FieldType::Fixed32:
        case FieldType::SFixed32:
        case FieldType::Float: return Op::Fixed32;
        case FieldType::Fixed64:
        case FieldType::SFixed64:
        case FieldType::Double: return Op::Fixed64;
        case FieldType::String: return Op::String;
        case FieldType::Bytes: return Op::Bytes;
        default: return Op::Other;
    }
}

using PlanMap = std::unordered_map<const MessageTable*, Plan*>;

// Makes the plan of `t` and of every table it reaches (under the registry's
// lock; a table that holds itself links to its plan in the making).
Plan* build_plan(const MessageTable& t, PlanMap& plans) {
    if (auto it = plans.find(&t); it != plans.end()) return it->second;
    auto* pl = new Plan{};
    plans.emplace(&t, pl);
    pl->t = &t;
    pl->entry = (t.flags & kMessageMapEntry) != 0;
    pl->count = t.field_count;
    pl->entries = std::make_unique<Entry[]>(t.field_count);
    std::uint32_t max_number = 0;
    for (std::uint32_t k = 0; k < t.field_count; ++k) {
        const FieldInfo& f = t.fields[t.number_order ? t.number_order[k] : k];
        Entry& e = pl->entries[k];
        e.number = f.number;
        e.offset = f.offset;
        e.op = op_of(f);
        e.wire = static_cast<std::uint8_t>(f.card == Cardinality::Map ? kLen : wire_of(f.type));
        std::uint64_t tag = (std::uint64_t{f.number} << 3) | e.wire;
        e.tag_len = static_cast<std::uint8_t>(varint_size(tag));
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < e.tag_len; ++i, tag >>= 7)
            bytes |= std::uint64_t{static_cast<std::uint8_t>((tag & 0x7F) | (tag >= 0x80 ? 0x80 : 0))} << (8 * i);
        e.tag_word = bytes << (8 * (8 - e.tag_len));
        e.member = f.presence == Presence::Member;
        if (e.member) {
            const OneofInfo& o = t.oneofs[f.oneof];
            e.case_offset = o.case_offset;
            e.case_value = static_cast<std::uint32_t>(&f - t.fields) - o.first_field + 1;
        }
        e.f = &f;
        if (std::endian::native == std::endian::little && !e.member && !pl->entry) {
            // Every field lies before the message's kept unknown fields, so
            // eight bytes from its start are inside the message.
            switch (e.op) {
                case Op::Bool: e.zero_mask = 0xFF; break;
                case Op::Int32:
                case Op::UInt32:
                case Op::SInt32:
                case Op::Fixed32: e.zero_mask = 0xFFFFFFFFu; break;
                case Op::Int64:
                case Op::SInt64:
                case Op::Fixed64: e.zero_mask = ~std::uint64_t{0}; break;
                case Op::Message: e.zero_mask = f.presence == Presence::Explicit ? ~std::uint64_t{0} : 0; break;
                default: break;
            }
            if (f.offset + 8 > t.unknown_fields_offset + sizeof(UnknownFieldList)) e.zero_mask = 0;
        }
        pl->string_maps |= string_map(f);
        pl->list_maps |= f.card == Cardinality::Map && f.message != nullptr;
        max_number = std::max(max_number, f.number);
    }
    // Field numbers past a few thousand are bisected rather than indexed.
    pl->index_size = std::min<std::uint32_t>(max_number + 1, 4096);
    pl->index = std::make_unique<std::uint16_t[]>(pl->index_size);
    if (!pl->entry && t.field_count != 0 && t.oneof_count == 1 && t.oneofs[0].first_field == 0 &&
        std::all_of(t.fields, t.fields + t.field_count, [](const FieldInfo& f) { return f.presence == Presence::Member; })) {
        // The members are the fields in table order: case values 1 to count.
        pl->by_case = std::make_unique<std::uint16_t[]>(t.field_count);
        for (std::uint32_t k = 0; k < t.field_count; ++k)
            pl->by_case[pl->entries[k].case_value - 1] = static_cast<std::uint16_t>(k);
    }
    for (std::uint32_t k = 0; k < t.field_count; ++k) {
        Entry& e = pl->entries[k];
        if (e.number < pl->index_size) pl->index[e.number] = static_cast<std::uint16_t>(k + 1);
        if (e.op != Op::Other) {
            e.word = static_cast<std::uint64_t>(e.op) | (e.member ? kMemberBit : 0) | std::uint64_t{k} << 16 |
                     std::uint64_t{e.offset} << 32;
            if (e.number < 16) pl->fast[(e.number << 3) | e.wire] = e.word;
        }
    }
    for (std::uint32_t k = 0; k < t.field_count; ++k) {
        Entry& e = pl->entries[k];
        if (e.f->message != nullptr) {
            e.sub = build_plan(*e.f->message, plans);
            e.ops = e.f->message->ops;
        }
    }
    return pl;
}

// The plan of a table, made on first use and kept for the process.
const Plan& plan_of(const MessageTable& t) {
    thread_local const MessageTable* last_table = nullptr;
    thread_local const Plan* last_plan = nullptr;
    if (last_table == &t) return *last_plan;
    static std::mutex mu;
    static PlanMap* plans = new PlanMap();
    const Plan* pl;
    {
        std::lock_guard<std::mutex> lock(mu);
        pl = build_plan(t, *plans);
    }
    last_table = &t;
    last_plan = pl;
    return *pl;
}

// ---------------------------------------------------------------- size pass

std::uint64_t message_size(const void* msg, const MessageTable& t, std::vector<std::uint32_t>& lens);

std::uint64_t unknown_size(const UnknownFieldList& list) {
    std::uint64_t n = 0;
    for (const UnknownField& u : list) {
        n += tag_size(u.number);
        switch (u.kind) {
            case UnknownField::Kind::Varint: n += varint_size(u.value); break;
            case UnknownField::Kind::Fixed64: n += 8; break;
            case UnknownField::Kind::Fixed32: n += 4; break;
            case UnknownField::Kind::LengthDelimited: n += varint_size(u.bytes.size()) + u.bytes.size(); break;
            case UnknownField::Kind::Group: n += unknown_size(u.group) + tag_size(u.number); break;
        }
    }
    return n;
}

// A nested message: records its length (pre-order) and returns its size
// with the length prefix.
std::uint64_t nested_size(const void* msg, const MessageTable& t, std::vector<std::uint32_t>& lens) {
    const std::size_t slot = lens.size();
    lens.push_back(0);
    const std::uint64_t n = message_size(msg, t, lens);
    lens[slot] = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
    return varint_size(n) + n;
}

inline std::uint64_t string_entry_size(const std::string& k, const std::string& v) {
    return 2 + varint_size(k.size()) + k.size() + varint_size(v.size()) + v.size();
}

std::uint64_t field_size(const void* msg, const MessageTable& t, const FieldInfo& f,
                         std::vector<std::uint32_t>& lens) {
    const void* p = field_ptr(msg, f);
    const std::size_t tag = tag_size(f.number);
    if (f.presence == Presence::Member && !active(msg, t, f)) return 0;
    if (f.card == Cardinality::Map) {
        std::uint64_t n = 0;
        if (string_map(f)) {
            for (const auto& [k, v] : *static_cast<const StringMap*>(p)) {
                const std::uint64_t e = string_entry_size(k, v);
                n += tag + varint_size(e) + e;
            }
            return n;
        }
        const MessageOps& ops = *f.message->ops;
        const std::size_t count = ops.list_size(p);
        for (std::size_t i = 0; i < count; ++i) n += tag + nested_size(ops.list_at(p, i), *f.message, lens);
        return n;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            const std::size_t count = ops.list_size(p);
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < count; ++i) n += tag + nested_size(ops.list_at(p, i), *f.message, lens);
            return n;
        }
        const void* m = static_cast<const OptionalMessageStorage*>(p)->ptr;
        if (m == nullptr) {
            if (f.presence != Presence::Member) return 0;
            m = f.message->ops->default_instance();
        }
        return tag + nested_size(m, *f.message, lens);
    }
    if (f.type == FieldType::Enum) {
        if (f.card == Cardinality::Repeated) {
            const auto& v = *static_cast<const std::vector<std::int32_t>*>(p);
            if (v.empty()) return 0;
            std::uint64_t n = 0;
            for (std::int32_t e : v) n += varint_size(to_bits(FieldType::Int32, e));
            if (f.flags & kFieldUnpacked) return n + tag * v.size();
            return tag + varint_size(n) + n;
        }
        if (f.presence == Presence::Explicit) {
            const auto& v = *static_cast<const OptionalEnumStorage*>(p);
            return v.set ? tag + varint_size(to_bits(FieldType::Int32, v.number)) : 0;
        }
        const std::int32_t e = static_cast<const OpenEnumStorage*>(p)->number;
        if (e == 0 && f.presence == Presence::Implicit) return 0;
        return tag + varint_size(to_bits(FieldType::Int32, e));
    }
    const std::uint32_t wire = wire_of(f.type);
    return with_scalar(f.type, [&]<class T>(std::type_identity<T>) -> std::uint64_t {
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) {
                std::uint64_t n = 0;
                for (const std::string& s : *static_cast<const std::vector<std::string>*>(p))
                    n += tag + varint_size(s.size()) + s.size();
                return n;
            }
            const std::string* s;
            if (f.presence == Presence::Explicit) {
                const auto& o = *static_cast<const std::optional<std::string>*>(p);
                if (!o) return 0;
                s = &*o;
            } else {
                s = static_cast<const std::string*>(p);
                if (s->empty() && f.presence == Presence::Implicit) return 0;
            }
            return tag + varint_size(s->size()) + s->size();
        } else {
            if (f.card == Cardinality::Repeated) {
                const auto& v = *static_cast<const std::vector<T>*>(p);
                if (v.empty()) return 0;
                std::uint64_t n;
                if (wire == kVarint) {
                    n = 0;
                    for (std::size_t i = 0; i < v.size(); ++i) n += varint_size(to_bits<T>(f.type, v[i]));
                } else {
                    n = (wire == kI64 ? 8 : 4) * v.size();
                }
                if (f.flags & kFieldUnpacked) return n + tag * v.size();
                return tag + varint_size(n) + n;
            }
            T value;
            if (f.presence == Presence::Explicit) {
                const auto& o = *static_cast<const std::optional<T>*>(p);
                if (!o) return 0;
                value = *o;
            } else {
                value = *static_cast<const T*>(p);
            }
            const std::uint64_t bits = to_bits<T>(f.type, value);
            if (bits == 0 && f.presence == Presence::Implicit) return 0;
            return tag + bits_size(wire, bits);
        }
    });
}

std::uint64_t message_size(const void* msg, const MessageTable& t, std::vector<std::uint32_t>& lens) {
    std::uint64_t n = 0;
    const bool entry = (t.flags & kMessageMapEntry) != 0;
    in_number_order(t, [&](const FieldInfo& f, std::uint32_t) {
        if (entry && f.card == Cardinality::Singular) {
            // A map entry carries its key and value even when they are defaults.
            if (f.type == FieldType::Message) {
                const void* m = static_cast<const OptionalMessageStorage*>(field_ptr(msg, f))->ptr;
                n += tag_size(f.number) + nested_size(m ? m : f.message->ops->default_instance(), *f.message, lens);
                return;
            }
            const std::uint64_t s = field_size(msg, t, f, lens);
            if (s == 0) {
                n += tag_size(f.number) + (wire_of(f.type) == kI64 ? 8 : wire_of(f.type) == kI32 ? 4 : 1);
            } else {
                n += s;
            }
            return;
        }
        if (!plainly_absent(msg, t, f)) n += field_size(msg, t, f, lens);
    });
    return n + unknown_size(unknowns(msg, t));
}

// ---------------------------------------------------------------- write pass

// The encoding is written in one pass from its end: a message's fields in
// reverse number order, a list's elements from the last, and a length after
// (that is, before) the bytes it counts, so no length is needed in advance.
// The bytes grow towards the front of a buffer that is replaced by one twice
// as large when full (the written tail moves to its end).
class Writer {
public:
    Writer() : begin_(inline_), end_(inline_ + sizeof inline_), p_(end_) {}
    ~Writer() {
        // A grown buffer of moderate size is kept for the thread's next encoding.
        const auto cap = static_cast<std::size_t>(end_ - begin_);
        if (heap_ && cap <= kKeep && cap > spare_size()) {
            spare() = std::move(heap_);
            spare_size() = cap;
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::size_t written() const { return static_cast<std::size_t>(end_ - p_); }
    std::string_view data() const { return {p_, written()}; }

    void byte(std::uint8_t b) {
        ensure(1);
        *--p_ = static_cast<char>(b);
    }
    [[gnu::always_inline]] void varint(std::uint64_t v) {
        if (v < 0x80) {
            byte(static_cast<std::uint8_t>(v));
            return;
        }
        ensure(10);
        put_varint(v);
    }
    void tag(std::uint32_t number, std::uint32_t wire) { varint((std::uint64_t{number} << 3) | wire); }
    // The varints bits(n - 1), ..., bits(0), written from the last (so they
    // read in order), room made for a run of them at a time.
    template <class Bits>
    void varints(std::size_t n, Bits&& bits) {
        constexpr std::size_t kRun = 64;
        while (n != 0) {
            const std::size_t run = std::min(n, kRun);
            ensure(10 * run);
            char* p = p_;
            for (std::size_t i = 0; i < run; ++i) p = put_varint_at(p, bits(--n));
            p_ = p;
        }
    }
    // A tag made in advance: its n bytes at the top of `word`.
    void tag_word(std::uint64_t word, std::size_t n) {
        ensure(8);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p_ - 8, &word, 8);  // the room before p_ is free
            p_ -= n;
        } else {
            for (std::size_t i = 0; i < n; ++i) *--p_ = static_cast<char>(word >> (8 * (7 - i)));
        }
    }
    void fixed(std::uint64_t bits, std::size_t n) {
        ensure(8);
        p_ -= n;
        for (std::size_t i = 0; i < n; ++i) p_[i] = static_cast<char>(bits >> (8 * i));
    }
    // A length-delimited value: its bytes and, before them, its length.
    void bytes(std::string_view s) {
        ensure(s.size() + 10);
        p_ -= s.size();
        if (!s.empty()) std::memcpy(p_, s.data(), s.size());
        put_varint(s.size());
    }
    // Raw bytes (already in wire order).
    void raw(const void* data, std::size_t n) {
        ensure(n);
        p_ -= n;
        if (n != 0) std::memcpy(p_, data, n);
    }
    void value(std::uint32_t wire, std::uint64_t bits) {
        if (wire == kVarint) {
            varint(bits);
        } else {
            fixed(bits, wire == kI64 ? 8 : 4);
        }
    }

private:
    void ensure(std::size_t n) {
        if (static_cast<std::size_t>(p_ - begin_) < n) grow(n);
    }
    // Writes a varint before p_ (room for ten bytes is there).
    [[gnu::always_inline]] void put_varint(std::uint64_t v) {
        if (v < 0x80) {
            *--p_ = static_cast<char>(v);
        } else {
            p_ = put_long_varint_at(p_, v);
        }
    }
    [[gnu::noinline]] static char* put_long_varint_at(char* p, std::uint64_t v) { return put_varint_at(p, v); }
    // Writes a varint that ends at `p` (room for ten bytes is before it);
    // returns where it starts.
    [[gnu::always_inline]] static char* put_varint_at(char* p, std::uint64_t v) {
        if (v < 0x80) {
            *--p = static_cast<char>(v);
            return p;
        }
        const std::size_t n = varint_size(v);
        if constexpr (std::endian::native == std::endian::little) {
            // The 7-bit groups spread into bytes at once, the continuation
            // bits set on all but the last, written as one word that ends
            // where the varint does (the bytes before it are free room).
            std::uint64_t x = scatter7(v & ((std::uint64_t{1} << 56) - 1));
            if (n <= 8) {
                x |= 0x8080808080808080u & ((std::uint64_t{1} << (8 * (n - 1))) - 1);
                x <<= 8 * (8 - n);
                std::memcpy(p - 8, &x, 8);
                return p - n;
            }
            x |= 0x8080808080808080u;
            p -= n;
            std::memcpy(p, &x, 8);
            if (n == 9) {
                p[8] = static_cast<char>(v >> 56);
            } else {
                p[8] = static_cast<char>((v >> 56) | 0x80);
                p[9] = static_cast<char>(v >> 63);
            }
            return p;
        } else {
            p -= n;
            char* q = p;
            while (v >= 0x80) {
                *q++ = static_cast<char>(v | 0x80);
                v >>= 7;
            }
            *q = static_cast<char>(v);
            return p;
        }
    }
    void grow(std::size_t n) {
        const std::size_t used = written();
        const std::size_t cap = static_cast<std::size_t>(end_ - begin_);
        std::size_t want = std::max(cap * 2, used + n + 64);
        std::unique_ptr<char[]> fresh;
        if (spare() && spare_size() >= want) {
            want = spare_size();
            fresh = std::move(spare());
            spare_size() = 0;
        } else {
            fresh = std::make_unique_for_overwrite<char[]>(want);
        }
        char* fresh_end = fresh.get() + want;
        if (used != 0) std::memcpy(fresh_end - used, p_, used);
        heap_ = std::move(fresh);
        begin_ = heap_.get();
        end_ = fresh_end;
        p_ = end_ - used;
    }

    static constexpr std::size_t kKeep = 1u << 20;
    static std::unique_ptr<char[]>& spare() {
        thread_local std::unique_ptr<char[]> buffer;
        return buffer;
    }
    static std::size_t& spare_size() {
        thread_local std::size_t size = 0;
        return size;
    }

    char inline_[512];
    std::unique_ptr<char[]> heap_;
    char* begin_;
    char* end_;
    char* p_;
};

void write_message(const void* msg, const Plan& pl, Writer& w);

void write_unknowns(const UnknownFieldList& list, Writer& w) {
    for (const UnknownField* u = list.end(); u != list.begin();) {
        --u;
        switch (u->kind) {
            case UnknownField::Kind::Varint:
                w.varint(u->value);
                w.tag(u->number, kVarint);
                break;
            case UnknownField::Kind::Fixed64:
                w.fixed(u->value, 8);
                w.tag(u->number, kI64);
                break;
            case UnknownField::Kind::Fixed32:
                w.fixed(u->value, 4);
                w.tag(u->number, kI32);
                break;
            case UnknownField::Kind::LengthDelimited:
                w.bytes(u->bytes);
                w.tag(u->number, kLen);
                break;
            case UnknownField::Kind::Group:
                w.tag(u->number, kEndGroup);
                write_unknowns(u->group, w);
                w.tag(u->number, kStartGroup);
                break;
        }
    }
}

[[gnu::always_inline]] inline void write_nested(const Entry& e, const void* msg, Writer& w) {
    const std::size_t before = w.written();
    write_message(msg, *e.sub, w);
    w.varint(w.written() - before);
    w.tag_word(e.tag_word, e.tag_len);
}

void write_field(const void* msg, const MessageTable& t, const Entry& e, Writer& w, bool entry) {
    const FieldInfo& f = *e.f;
    const void* p = field_ptr(msg, f);
    if (f.presence == Presence::Member && !active(msg, t, f)) return;
    // Written even when it holds its default: a set field, an active
    // member, a map entry's key and value.
    const bool always = entry || f.presence != Presence::Implicit;
    if (f.card == Cardinality::Map) {
        if (string_map(f)) {
            const auto& map = *static_cast<const StringMap*>(p);
            for (auto it = map.end(); it != map.begin();) {
                --it;
                const std::size_t before = w.written();
                w.bytes(it->second);
                w.byte(0x12);
                w.bytes(it->first);
                w.byte(0x0A);
                w.varint(w.written() - before);
                w.tag_word(e.tag_word, e.tag_len);
            }
            return;
        }
        const MessageOps& ops = *f.message->ops;
        for (std::size_t i = ops.list_size(p); i-- > 0;) write_nested(e, ops.list_at(p, i), w);
        return;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            for (std::size_t i = ops.list_size(p); i-- > 0;) write_nested(e, ops.list_at(p, i), w);
            return;
        }
        const void* m = static_cast<const OptionalMessageStorage*>(p)->ptr;
        if (m == nullptr) {
            // An unset message is left out, unless it is a map entry's value
            // or the active member (which an engine keeps made).
            if (!entry && f.presence != Presence::Member) return;
            m = f.message->ops->default_instance();
        }
        write_nested(e, m, w);
        return;
    }
    if (f.type == FieldType::Enum) {
        if (f.card == Cardinality::Repeated) {
            const auto& v = *static_cast<const std::vector<std::int32_t>*>(p);
            if (v.empty()) return;
            if (f.flags & kFieldUnpacked) {
                for (std::size_t i = v.size(); i-- > 0;) {
                    w.varint(to_bits(FieldType::Int32, v[i]));
                    w.tag(f.number, kVarint);
                }
                return;
            }
            const std::size_t before = w.written();
            const std::int32_t* const data = v.data();
            w.varints(v.size(), [data](std::size_t i) { return to_bits(FieldType::Int32, data[i]); });
            w.varint(w.written() - before);
            w.tag(f.number, kLen);
            return;
        }
        std::int32_t e;
        if (f.presence == Presence::Explicit) {
            const auto& v = *static_cast<const OptionalEnumStorage*>(p);
            if (!v.set) return;
            e = v.number;
        } else {
            e = static_cast<const OpenEnumStorage*>(p)->number;
            if (e == 0 && !always) return;
        }
        w.varint(to_bits(FieldType::Int32, e));
        w.tag(f.number, kVarint);
        return;
    }
    const std::uint32_t wire = wire_of(f.type);
    with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) {
                const auto& v = *static_cast<const std::vector<std::string>*>(p);
                for (std::size_t i = v.size(); i-- > 0;) {
                    w.bytes(v[i]);
                    w.tag(f.number, kLen);
                }
                return;
            }
            const std::string* s;
            if (f.presence == Presence::Explicit) {
                const auto& o = *static_cast<const std::optional<std::string>*>(p);
                if (!o) return;
                s = &*o;
            } else {
                s = static_cast<const std::string*>(p);
                if (s->empty() && !always) return;
            }
            w.bytes(*s);
            w.tag(f.number, kLen);
        } else {
            if (f.card == Cardinality::Repeated) {
                const auto& v = *static_cast<const std::vector<T>*>(p);
                if (v.empty()) return;
                if (f.flags & kFieldUnpacked) {
                    for (std::size_t i = v.size(); i-- > 0;) {
                        w.value(wire, to_bits<T>(f.type, v[i]));
                        w.tag(f.number, wire);
                    }
                    return;
                }
                const std::size_t before = w.written();
                if constexpr (!std::is_same_v<T, bool> && std::endian::native == std::endian::little) {
                    if (wire != kVarint) {
                        // The fixed-width wire form is the value's bytes.
                        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
                        w.raw(v.data(), v.size() * sizeof(T));
                    } else {
                        const T* const data = v.data();
                        const FieldType type = f.type;
                        w.varints(v.size(), [data, type](std::size_t i) { return to_bits<T>(type, data[i]); });
                    }
                } else {
                    for (std::size_t i = v.size(); i-- > 0;) w.value(wire, to_bits<T>(f.type, v[i]));
                }
                w.varint(w.written() - before);
                w.tag(f.number, kLen);
                return;
            }
            T value;
            if (f.presence == Presence::Explicit) {
                const auto& o = *static_cast<const std::optional<T>*>(p);
                if (!o) return;
                value = *o;
            } else {
                value = *static_cast<const T*>(p);
            }
            const std::uint64_t bits = to_bits<T>(f.type, value);
            if (bits == 0 && !always) return;
            w.value(wire, bits);
            w.tag(f.number, wire);
        }
    });
}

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

// Writes one field at `p` (the storage of entry `e` of a message at
// `base`), when it is not plainly absent (see write_message). `always`: a
// map entry's key or value, or the active member.
[[gnu::always_inline]] inline void write_entry(const char* base, const Plan& pl, const Entry& e, const char* p,
                                               bool always, Writer& w) {
    switch (e.op) {
        case Op::Bool:
            if (!*reinterpret_cast<const bool*>(p) && !always) return;
            w.byte(*reinterpret_cast<const bool*>(p) ? 1 : 0);
            break;
        case Op::Int32: {
            const auto v = static_cast<std::int32_t>(load32(p));
            if (v == 0 && !always) return;
            w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
            break;
        }
        case Op::UInt32: {
            const std::uint32_t v = load32(p);
            if (v == 0 && !always) return;
            w.varint(v);
            break;
        }
        case Op::SInt32: {
            const auto v = static_cast<std::int32_t>(load32(p));
            if (v == 0 && !always) return;
            w.varint(to_bits(FieldType::SInt32, v));
            break;
        }
        case Op::Int64: {
            const std::uint64_t v = load64(p);
            if (v == 0 && !always) return;
            w.varint(v);
            break;
        }
        case Op::SInt64: {
            const auto v = static_cast<std::int64_t>(load64(p));
            if (v == 0 && !always) return;
            w.varint(to_bits(FieldType::SInt64, v));
            break;
        }
        case Op::Fixed32: {
            const std::uint32_t v = load32(p);
            if (v == 0 && !always) return;
            w.fixed(v, 4);
            break;
        }
        case Op::Fixed64: {
            const std::uint64_t v = load64(p);
            if (v == 0 && !always) return;
            w.fixed(v, 8);
            break;
        }
        case Op::String:
        case Op::Bytes: {
            const auto& s = *reinterpret_cast<const std::string*>(p);
            if (s.empty() && !always) return;
            w.bytes(s);
            break;
        }
        case Op::Message: {
            const void* m = reinterpret_cast<const OptionalMessageStorage*>(p)->ptr;
            if (m == nullptr) {
                // An unset message is left out, unless it is a map
                // entry's value or the active member (which an engine
                // keeps made).
                if (!always) return;
                m = e.f->message->ops->default_instance();
            }
            write_nested(e, m, w);
            return;
        }
        case Op::MessageList:
        case Op::EntryList: {
            const MessageOps& ops = *e.ops;
            const std::size_t n = ops.list_size(p);
            if (n == 0) return;
            // The elements lie one after the other (a std::vector).
            const char* first = static_cast<const char*>(ops.list_at(p, 0));
            for (std::size_t i = n; i-- > 0;) write_nested(e, first + i * ops.size, w);
            return;
        }
        case Op::Other:
        case Op::StringMap:
        case Op::StringList:
        case Op::BytesList:
            write_field(base, *pl.t, e, w, pl.entry);
            return;
    }
    w.tag_word(e.tag_word, e.tag_len);
}

// Writes the kept unknown fields, then the fields from the last to the
// first (read forwards: the fields in number order, the unknown ones after
// them). A number or string of implicit storage goes by one switch on its
// entry's code: left out when it is its default (a float or double by its
// bits), unless it is a map entry's key or value or the active member. A
// message whose fields are all members of one oneof writes its active one
// only.
void write_message(const void* msg, const Plan& pl, Writer& w) {
    const char* base = static_cast<const char*>(msg);
    if (const UnknownFieldList& u = unknowns(msg, *pl.t); !u.empty()) write_unknowns(u, w);
    if (pl.by_case != nullptr) {
        const std::uint32_t c = load32(base + pl.entries[0].case_offset);
        if (c != 0 && c <= pl.count) {
            const Entry& e = pl.entries[pl.by_case[c - 1]];
            write_entry(base, pl, e, base + e.offset, true, w);
        }
        return;
    }
    for (std::uint32_t k = pl.count; k-- > 0;) {
        const Entry& e = pl.entries[k];
        const char* p = base + e.offset;
        if (e.zero_mask != 0 && (load64(p) & e.zero_mask) == 0) continue;
        bool always = pl.entry;
        if (e.member) {
            if (load32(base + e.case_offset) != e.case_value) continue;
            always = true;
        }
        write_entry(base, pl, e, p, always, w);
    }
}

// ---------------------------------------------------------------- decoding

struct Budgets {
    std::uint64_t unknown;
    std::uint64_t memory;
    bool memory_limited;
};

// String-keyed map entries read in one message, joined to their map once
// the message ends (entries arrive in any order; inserting each into the
// sorted map would move the entries after it).
struct StagedMap {
    StringMap* map;
    std::vector<StringMap::value_type> entries;
};

// How many length-delimited fields with tag `key` follow one another from
// `q` (the first one's tag) in [q, e), up to another tag or a malformed
// field: a hint for reserving a list (a list is written in one run; one
// written in pieces grows as it is read).
std::size_t count_run(const char* q, const char* e, std::uint64_t key) {
    std::size_t n = 0;
    if (key < 0x80) {
        // The usual list: one-byte tags, most lengths of one byte.
        while (e - q >= 2 && static_cast<std::uint8_t>(q[0]) == key) {
            std::uint64_t len = static_cast<std::uint8_t>(q[1]);
            q += 2;
            if (len >= 0x80) {
                len &= 0x7F;
                for (int shift = 7;; shift += 7) {
                    if (q == e || shift > 63) return n;
                    const auto b = static_cast<std::uint8_t>(*q++);
                    len |= std::uint64_t{b & 0x7Fu} << shift;
                    if (b < 0x80) break;
                }
            }
            ++n;
            if (len > static_cast<std::uint64_t>(e - q)) return n;
            q += len;
        }
        return n;
    }
    auto read_varint = [&](std::uint64_t& v) {
        v = 0;
        for (int i = 0; i < 10 && q < e; ++i) {
            const auto b = static_cast<std::uint8_t>(*q++);
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) return true;
        }
        return false;
    };
    while (q < e) {
        std::uint64_t t, len;
        if (!read_varint(t) || t != key || !read_varint(len)) return n;
        ++n;
        if (len > static_cast<std::uint64_t>(e - q)) return n;
        q += len;
    }
    return n;
}

// The 7-bit groups of up to eight little-endian varint bytes, joined.
inline std::uint64_t gather7(std::uint64_t x) {
    x &= 0x7F7F7F7F7F7F7F7Fu;
    x = ((x & 0x7F007F007F007F00u) >> 1) | (x & 0x007F007F007F007Fu);
    x = ((x & 0x3FFF00003FFF0000u) >> 2) | (x & 0x00003FFF00003FFFu);
    x = ((x & 0x0FFFFFFF00000000u) >> 4) | (x & 0x000000000FFFFFFFu);
    return x;
}

struct Decoder {
    const char* p;
    const char* end;
    const Dialect& dialect;
    Budgets& budgets;
    std::string& error;
    // Where the tag of the field being read starts.
    const char* field_start = nullptr;
    // The string-keyed maps of the message being read.
    std::vector<StagedMap>* staged = nullptr;
    // Where the nested messages' blocks come from (the thread's cache).
    BlockCache& blocks = thread_block_cache();

    bool fail(std::string_view text) {
        error.assign(text);
        return false;
    }
    // A text with "{}" placeholders filled in order.
    bool fail(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
        error.clear();
        auto it = numbers.begin();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && it != numbers.end()) {
                error += std::to_string(*it++);
                ++i;
            } else {
                error += text[i];
            }
        }
        return false;
    }

    [[gnu::always_inline]] bool varint(std::uint64_t& out) {
        if (p < end && static_cast<std::uint8_t>(*p) < 0x80) {
            out = static_cast<std::uint8_t>(*p++);
            return true;
        }
        return long_varint(out);
    }
    [[gnu::noinline]] bool long_varint(std::uint64_t& out) { return varint_body(out); }
    [[gnu::always_inline]] bool varint_body(std::uint64_t& out) {
        const char* bad = nullptr;
        const char* q = varint_at(p, end, out, bad);
        if (q == nullptr) return fail(bad == nullptr ? text::kEnd : text::kVarint);
        p = q;
        return true;
    }
    // A varint at [q, e) (the end test of a one-byte varint left to the
    // caller): where it ends, or nullptr when the bytes end first or when it
    // is too long (then `overlong` is set).
    [[gnu::noinline]] const char* long_varint_at(const char* q, const char* e, std::uint64_t& out) {
        const char* overlong = nullptr;
        const char* r = varint_at(q, e, out, overlong);
        if (r == nullptr) fail(overlong == nullptr ? text::kEnd : text::kVarint);
        return r;
    }
    [[gnu::always_inline]] static const char* varint_at(const char* q, const char* e, std::uint64_t& out,
                                                        const char*& overlong) {
        std::uint64_t v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            if (e - q >= 10) {
                // Ten bytes at hand: the first eight read as one word, the
                // ending byte found by its clear top bit.
                std::uint64_t w;
                std::memcpy(&w, q, 8);
                const std::uint64_t stops = ~w & 0x8080808080808080u;
                if (stops != 0) {
                    const int bits = std::countr_zero(stops) + 1;  // through the ending byte
                    out = gather7(bits == 64 ? w : w & ((std::uint64_t{1} << bits) - 1));
                    return q + bits / 8;
                }
                const auto b8 = static_cast<std::uint8_t>(q[8]);
                v = gather7(w) | std::uint64_t{b8 & 0x7Fu} << 56;
                if (b8 < 0x80) {
                    out = v;
                    return q + 9;
                }
                const auto b9 = static_cast<std::uint8_t>(q[9]);
                if (b9 > 1) {
                    overlong = q;
                    return nullptr;
                }
                out = v | std::uint64_t{b9} << 63;
                return q + 10;
            }
        }
        for (int i = 0; i < 10; ++i) {
            if (q == e) return nullptr;
            const auto b = static_cast<std::uint8_t>(*q++);
            if (i == 9 && b > 1) break;
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                out = v;
                return q;
            }
        }
        overlong = q;
        return nullptr;
    }
    // The same reads on a position held by the caller (in a register while
    // a message's fields are stored).
    [[gnu::always_inline]] bool tag_in(const char*& q, const char* e, std::uint32_t& number, std::uint32_t& wire) {
        if (q < e) {
            if (const auto b = static_cast<std::uint8_t>(*q); b < 0x80) {
                // A one-byte tag (field numbers below 16).
                ++q;
                wire = b & 7u;
                number = b >> 3;
                if (wire >= 6) return fail(text::kWireType, {wire});
                if (number == 0) return fail(text::kFieldNumber);
                return true;
            }
        }
        p = q;
        end = e;
        if (!tag(number, wire)) return false;
        q = p;
        return true;
    }
    [[gnu::always_inline]] bool varint_in(const char*& q, const char* e, std::uint64_t& out) {
        if (q < e && static_cast<std::uint8_t>(*q) < 0x80) {
            out = static_cast<std::uint8_t>(*q++);
            return true;
        }
        if constexpr (std::endian::native == std::endian::little) {
            if (e - q >= 10) {
                // Up to eight bytes read as one word, inline; longer ones
                // and those near the end go the long way.
                std::uint64_t w;
                std::memcpy(&w, q, 8);
                if (const std::uint64_t stops = ~w & 0x8080808080808080u; stops != 0) {
                    const int bits = std::countr_zero(stops) + 1;  // through the ending byte
                    out = gather7(bits == 64 ? w : w & ((std::uint64_t{1} << bits) - 1));
                    q += bits / 8;
                    return true;
                }
            }
        }
        q = long_varint_at(q, e, out);
        return q != nullptr;
    }
    template <std::size_t kWidth>
    [[gnu::always_inline]] bool fixed_in(const char*& q, const char* e, std::uint64_t& out) {
        if (static_cast<std::size_t>(e - q) < kWidth) return fail(text::kEnd);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < kWidth; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(q[i])} << (8 * i);
        q += kWidth;
        out = v;
        return true;
    }
    [[gnu::always_inline]] bool string_in(const char*& q, const char* e, std::string& out, bool utf8) {
        std::uint64_t n;
        if (!varint_in(q, e, n)) return false;
        if (n > static_cast<std::uint64_t>(e - q)) return fail(text::kEnd);
        std::string_view s(q, static_cast<std::size_t>(n));
        if (utf8 && !valid_utf8(s)) return fail(text::kUtf8);
        set_string(out, s);
        q += n;
        return true;
    }
    // One element of a list of strings (its tag at `at` read), charged to
    // the element memory budget once read.
    [[gnu::always_inline]] bool string_list_in(const char*& q, const char* e, std::vector<std::string>& v, bool utf8,
                                               const char* at, const Entry& en) {
        std::uint64_t n;
        if (!varint_in(q, e, n)) return false;
        if (n > static_cast<std::uint64_t>(e - q)) return fail(text::kEnd);
        const std::string_view s(q, static_cast<std::size_t>(n));
        if (utf8 && !valid_utf8(s)) return fail(text::kUtf8);
        if (!charge_memory(sizeof(std::string))) return false;
        if (v.empty()) v.reserve(expected_count(en.number, kLen, sizeof(std::string), at, e));
        v.emplace_back(s);
        q += n;
        return true;
    }
    bool fixed(std::size_t n, std::uint64_t& out) {
        if (static_cast<std::size_t>(end - p) < n) return fail(text::kEnd);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
        p += n;
        out = v;
        return true;
    }
    [[gnu::always_inline]] bool length(std::uint64_t& n, bool nested) {
        if (!varint(n)) return false;
        if (nested && dialect.nested_length_limit && n >= 0x80000000u) return fail(text::kSizeLimit);
        if (n > static_cast<std::uint64_t>(end - p)) return fail(text::kEnd);
        return true;
    }
    [[gnu::always_inline]] bool tag(std::uint32_t& number, std::uint32_t& wire) {
        if (p < end) {
            if (const auto b = static_cast<std::uint8_t>(*p); b < 0x80) {
                // A one-byte tag (field numbers below 16).
                ++p;
                wire = b & 7u;
                number = b >> 3;
                if (wire >= 6) return fail(text::kWireType, {wire});
                if (number == 0) return fail(text::kFieldNumber);
                return true;
            }
        }
        std::uint64_t t;
        if (!long_varint(t)) return false;
        if (t > 0xFFFFFFFFu) return fail(text::kFieldNumber);
        wire = static_cast<std::uint32_t>(t & 7);
        if (wire == 6 || wire == 7) return fail(text::kWireType, {wire});
        number = static_cast<std::uint32_t>(t >> 3);
        if (number == 0) return fail(text::kFieldNumber);
        return true;
    }
    bool charge_memory(std::uint64_t n) {
        if (!budgets.memory_limited) return true;
        if (n > budgets.memory) return fail(text::kElementLimit);
        budgets.memory -= n;
        return true;
    }
    bool charge_unknown() {
        if (budgets.unknown == 0) return fail(text::kUnknownLimit);
        --budgets.unknown;
        return true;
    }

    // Skips (or, with `keep`, keeps) one field whose tag is read. `charge`:
    // whether it costs a unit of the unknown-field budget.
    bool unknown(std::uint32_t number, std::uint32_t wire, std::uint32_t depth, UnknownFieldList* keep,
                 bool charge) {
        if (charge && !charge_unknown()) return false;
        std::uint64_t v = 0;
        switch (wire) {
            case kVarint:
                if (!varint(v)) return false;
                if (keep) keep->push_back(UnknownField{number, UnknownField::Kind::Varint, v, {}, {}});
                return true;
            case kI64:
                if (!fixed(8, v)) return false;
                if (keep) keep->push_back(UnknownField{number, UnknownField::Kind::Fixed64, v, {}, {}});
                return true;
            case kI32:
                if (!fixed(4, v)) return false;
                if (keep) keep->push_back(UnknownField{number, UnknownField::Kind::Fixed32, v, {}, {}});
                return true;
            case kLen: {
                if (!length(v, false)) return false;
                if (keep)
                    keep->push_back(UnknownField{number, UnknownField::Kind::LengthDelimited, 0,
                                                 std::string(p, static_cast<std::size_t>(v)), {}});
                p += v;
                return true;
            }
            case kStartGroup: {
                if (depth == 0) return fail(text::kRecursion);
                UnknownFieldList inner;
                for (;;) {
                    if (p == end) return fail(text::kEnd);
                    std::uint32_t n = 0, wt = 0;
                    if (!tag(n, wt)) return false;
                    if (wt == kEndGroup) {
                        if (n != number) return fail(text::kEndGroup, {n});
                        break;
                    }
                    if (!unknown(n, wt, depth - 1, keep ? &inner : nullptr, charge)) return false;
                }
                if (keep) keep->push_back(UnknownField{number, UnknownField::Kind::Group, 0, {}, std::move(inner)});
                return true;
            }
            default: return fail(text::kWireType, {wire});  // an end-group tag outside a group
        }
    }

    bool string_value(std::string& out, bool utf8) {
        std::uint64_t n;
        if (!length(n, false)) return false;
        std::string_view s(p, static_cast<std::size_t>(n));
        if (utf8 && !valid_utf8(s)) return fail(text::kUtf8);
        set_string(out, s);
        p += n;
        return true;
    }

    // How many elements of the field being read (one per tag) to reserve
    // room for: those of the rest of this message, within the element
    // memory budget.
    std::size_t expected_count(std::uint32_t number, std::uint32_t wire, std::size_t element) const {
        return expected_count(number, wire, element, field_start, end);
    }
    // The same for a field whose tag starts at `from`, in a message that ends at `e`.
    std::size_t expected_count(std::uint32_t number, std::uint32_t wire, std::size_t element, const char* from,
                               const char* e) const {
        std::size_t n = count_run(from, e, (std::uint64_t{number} << 3) | wire);
        if (budgets.memory_limited) n = std::min<std::uint64_t>(n, budgets.memory / element + 1);
        return n;
    }

    // A packed run of numbers appended to `v` (its tag read): the run's
    // length, then the elements, charged to the element memory budget as
    // one element at a time would be (a bad element before the budget ends
    // fails as that element, else the budget fails).
    template <class T>
    bool packed(std::vector<T>& v, FieldType type, std::uint32_t expected) {
        std::uint64_t n;
        if (!length(n, false)) return false;
        const char* stop = p + n;
        const std::uint64_t room = budgets.memory_limited ? budgets.memory / sizeof(T) : ~std::uint64_t{0};
        std::uint64_t taken = 0;
        if (expected == kVarint) {
            std::uint64_t count = 0;  // the ending bytes (top bit clear), eight at a time
            const char* q = p;
            for (; stop - q >= 8; q += 8) {
                std::uint64_t w;
                std::memcpy(&w, q, 8);
                // Each ending byte's top bit moved to its byte's bottom,
                // the bytes summed into the top one.
                count += (((~w & 0x8080808080808080u) >> 7) * 0x0101010101010101u) >> 56;
            }
            for (; q < stop; ++q) count += static_cast<std::uint8_t>(*q) < 0x80;
            if constexpr (!std::is_same_v<T, bool>) {
                // Each element ends with one of the counted bytes, so the
                // run holds at most `count`: room for them is made at once
                // and filled in place, then cut to those read.
                const std::size_t at = v.size();
                v.resize(at + static_cast<std::size_t>(std::min(count, room)));
                T* const out = v.data() + at;
                const char* r = p;
                while (r < stop) {
                    std::uint64_t bits;
                    if (static_cast<std::uint8_t>(*r) < 0x80) {
                        bits = static_cast<std::uint8_t>(*r++);
                    } else {
                        const char* overlong = nullptr;
                        const char* next = varint_at(r, stop, bits, overlong);
                        if (next == nullptr) {
                            v.resize(at + static_cast<std::size_t>(taken));
                            return fail(overlong == nullptr ? text::kEnd : text::kVarint);
                        }
                        r = next;
                    }
                    if (taken == room) {
                        v.resize(at + static_cast<std::size_t>(taken));
                        return fail(text::kElementLimit);
                    }
                    out[taken++] = from_bits<T>(type, bits);
                }
                v.resize(at + static_cast<std::size_t>(taken));
                p = stop;
                if (budgets.memory_limited) budgets.memory -= taken * sizeof(T);
                return true;
            }
            v.reserve(v.size() + static_cast<std::size_t>(std::min(count, room)));
            const char* outer = end;
            end = stop;
            std::uint64_t bits;
            while (p < end) {
                if (p < end && static_cast<std::uint8_t>(*p) < 0x80) {
                    bits = static_cast<std::uint8_t>(*p++);
                } else if (!varint_body(bits)) {
                    return false;
                }
                if (taken == room) return fail(text::kElementLimit);
                v.push_back(from_bits<T>(type, bits));
                ++taken;
            }
            end = outer;
        } else {
            const std::size_t width = expected == kI64 ? 8 : 4;
            const std::uint64_t count = n / width;
            const std::uint64_t whole = std::min(count, room);
            const std::size_t at = v.size();
            if constexpr (std::is_same_v<T, bool>) {
                return false;  // not reached: bools are varints
            } else if constexpr (std::endian::native == std::endian::little) {
                v.resize(at + static_cast<std::size_t>(whole));
                if (whole != 0) std::memcpy(v.data() + at, p, static_cast<std::size_t>(whole) * width);
                p += whole * width;
            } else {
                v.reserve(at + static_cast<std::size_t>(whole));
                for (std::uint64_t i = 0; i < whole; ++i) {
                    std::uint64_t bits = 0;
                    for (std::size_t k = 0; k < width; ++k) bits |= std::uint64_t{static_cast<std::uint8_t>(p[k])} << (8 * k);
                    v.push_back(from_bits<T>(type, bits));
                    p += width;
                }
            }
            taken = whole;
            if (whole < count) return fail(text::kElementLimit);
            if (p != stop) return fail(text::kEnd);
        }
        if (budgets.memory_limited) budgets.memory -= taken * sizeof(T);
        return true;
    }

    bool message(void* msg, const Plan& pl, std::uint32_t depth);
    // Entries of the maps held as lists of entries, once a message is read:
    // of repeated keys the later entry wins, at the place of the first.
    [[gnu::noinline]] static void settle_maps(void* msg, const Plan& pl);
    // The fields of [q, e) read into `msg`: where they end (`e`), or
    // nullptr on an error. The position is the caller's (a register while
    // the fields are stored); the paths that read through `p` and `end`
    // get them set first. `kEntry`: of a map entry (fields other than key
    // and value are skipped, neither kept nor counted). `maps`: set when a
    // map held as a list of entries was read.
    template <bool kEntry>
    const char* fields(const char* q, const char* e, void* msg, const Plan& pl, std::uint32_t depth, bool& maps);
    // The field whose tag starts at `q` when the one-byte table does not
    // settle it (a longer tag, a wire type other than the field's own, an
    // unknown field, a row of code Other): reads what it can whole (an
    // unknown or Other field: `word` 0) or returns the entry's dispatch word
    // with `q` past the tag; `q` nullptr on an error.
    struct Step {
        const char* q;
        std::uint64_t word;
    };
    template <bool kEntry>
    [[gnu::noinline]] Step resolve(const char* q, const char* e, void* msg, const Plan& pl, std::uint32_t depth,
                                   bool& maps);
    // A nested message (its length, then its fields) at [q, e) into `msg`:
    // where it ends, or nullptr on an error.
    [[gnu::always_inline]] const char* sub_message(const char* q, const char* e, void* msg, const Plan& pl,
                                                   std::uint32_t depth) {
        if (depth == 0) {
            fail(text::kRecursion);
            return nullptr;
        }
        std::uint64_t n;
        if (!varint_in(q, e, n)) return nullptr;
        if (dialect.nested_length_limit && n >= 0x80000000u) {
            fail(text::kSizeLimit);
            return nullptr;
        }
        if (n > static_cast<std::uint64_t>(e - q)) {
            fail(text::kEnd);
            return nullptr;
        }
        const char* stop = q + n;
        if (!pl.string_maps) {
            bool maps = false;
            const char* r = fields<false>(q, stop, msg, pl, depth - 1, maps);
            if (maps && r != nullptr) settle_maps(msg, pl);
            return r;
        }
        const char* outer = end;
        p = q;
        end = stop;
        if (!message(msg, pl, depth - 1)) return nullptr;
        end = outer;
        return p;
    }
    bool nested(void* msg, const Plan& pl, std::uint32_t depth) {
        const char* r = sub_message(p, end, msg, pl, depth);
        if (r == nullptr) return false;
        p = r;
        return true;
    }
    bool field(void* msg, const MessageTable& t, const Entry& e, std::uint32_t wire, std::uint32_t depth);
    bool map_entry(void* msg, const Entry& e, std::uint32_t depth);
};

// Makes `f` its group's active member and returns its storage, fresh (see
// select_member). A group with no active member holds only defaults, so
// there is nothing to clear but a message left behind.
void* choose_member(void* msg, const MessageTable& t, const FieldInfo& f, BlockCache& blocks) {
    const OneofInfo& o = t.oneofs[f.oneof];
    char* case_at = static_cast<char*>(msg) + o.case_offset;
    std::uint32_t c;
    std::memcpy(&c, case_at, sizeof c);
    const auto index = static_cast<std::uint32_t>(&f - t.fields);
    if (c != 0) return select_member(msg, t, index);
    c = index - o.first_field + 1;
    std::memcpy(case_at, &c, sizeof c);
    void* p = field_ptr(msg, f);
    if (f.type == FieldType::Message) {
        auto* h = static_cast<OptionalMessageStorage*>(p);
        if (h->ptr != nullptr) f.message->ops->destroy(h->ptr);
        h->ptr = f.message->ops->create_in(blocks);
    }
    return p;
}

template <bool kEntry>
Decoder::Step Decoder::resolve(const char* q, const char* const e, void* msg, const Plan& pl, std::uint32_t depth,
                               bool& maps) {
    const char* const at = q;
    std::uint32_t number = 0, wire = 0;
    if (!tag_in(q, e, number, wire)) return {nullptr, 0};
    const Entry* en;
    if (number < pl.index_size) {
        const std::uint16_t i = pl.index[number];
        en = i != 0 ? &pl.entries[i - 1] : nullptr;
    } else {
        en = pl.find(number);
    }
    if (en == nullptr) {
        p = q;
        end = e;
        if (!unknown(number, wire, depth, kEntry ? nullptr : &unknowns(msg, *pl.t), !kEntry)) return {nullptr, 0};
        return {p, 0};
    }
    if (wire != en->wire || en->op == Op::Other) {
        // Packed runs, explicit presence, mismatched wire types.
        p = q;
        end = e;
        if constexpr (!kEntry) field_start = at;
        if (!field(msg, *pl.t, *en, wire, depth)) return {nullptr, 0};
        if constexpr (!kEntry) maps |= en->f->card == Cardinality::Map && en->sub != nullptr;
        return {p, 0};
    }
    return {q, en->word};
}

template <bool kEntry>
const char* Decoder::fields(const char* q, const char* const e, void* msg, const Plan& pl, std::uint32_t depth,
                            bool& maps) {
    char* const base = static_cast<char*>(msg);
    // The list last appended to (room for its elements is reserved once).
    const void* grown = nullptr;
    const char* at;  // the field's tag
    std::uint64_t w;
    char* to;
    std::uint64_t bits;
    // Each field's code is taken by a jump of its own at the end of the
    // field before it (the branch predictor learns which field follows
    // which), by the code's place in this table.
    static constexpr void* kCode[] = {&&op_other,   &&op_bool,   &&op_int32,   &&op_int32,        &&op_sint32,
                                      &&op_int64,   &&op_sint64, &&op_fixed32, &&op_fixed64,      &&op_string,
                                      &&op_bytes,   &&op_message, &&op_message_list, &&op_entry_list, &&op_string_map,
                                      &&op_string_list, &&op_bytes_list};
    static_assert(std::size(kCode) == static_cast<std::size_t>(Op::BytesList) + 1);
    // The next field: settled by its tag's byte alone in the most common
    // case, else by the long way.
#define NEXT_FIELD()                                                                               \
    do {                                                                                           \
        if (q >= e) goto done;                                                                     \
        at = q;                                                                                    \
        if (const auto b = static_cast<std::uint8_t>(*q); b >= 0x80 || (w = pl.fast[b]) == 0)      \
            goto slow;                                                                             \
        ++q;                                                                                       \
        to = base + offset_of_word(w);                                                             \
        if (w & kMemberBit) goto member;                                                           \
        goto* kCode[w & 0xFF];                                                                     \
    } while (false)

    NEXT_FIELD();
slow: {
    const Step s = resolve<kEntry>(q, e, msg, pl, depth, maps);
    if (s.q == nullptr) return nullptr;
    q = s.q;
    if (s.word == 0) NEXT_FIELD();  // read already
    w = s.word;
    to = base + offset_of_word(w);
    if (!(w & kMemberBit)) goto* kCode[w & 0xFF];
}
member: {
    const Entry& en = pl.entries[place_of_word(w)];
    if (const std::uint32_t c = load32(base + en.case_offset); c != en.case_value) {
        if (c == 0) {
            // No member is active: the group holds only defaults (a
            // message member is made when it is read).
            store(base + en.case_offset, en.case_value);
            if (op_of_word(w) == Op::Message) {
                if (void*& m = reinterpret_cast<OptionalMessageStorage*>(to)->ptr; m != nullptr) [[unlikely]] {
                    en.ops->destroy(m);
                    m = nullptr;
                }
            }
        } else {
            to = static_cast<char*>(choose_member(msg, *pl.t, *en.f, blocks));
        }
    }
    goto* kCode[w & 0xFF];
}
    // Integers are stored as their own types, fixed-width values by their
    // bytes (a float's storage is a float).
    op_bool:
        if (!varint_in(q, e, bits)) return nullptr;
        *reinterpret_cast<bool*>(to) = bits != 0;
        NEXT_FIELD();
    op_int32:
        if (!varint_in(q, e, bits)) return nullptr;
        *reinterpret_cast<std::uint32_t*>(to) = static_cast<std::uint32_t>(bits);
        NEXT_FIELD();
    op_sint32:
        if (!varint_in(q, e, bits)) return nullptr;
        *reinterpret_cast<std::int32_t*>(to) = from_bits<std::int32_t>(FieldType::SInt32, bits);
        NEXT_FIELD();
    op_int64:
        if (!varint_in(q, e, bits)) return nullptr;
        *reinterpret_cast<std::uint64_t*>(to) = bits;
        NEXT_FIELD();
    op_sint64:
        if (!varint_in(q, e, bits)) return nullptr;
        *reinterpret_cast<std::int64_t*>(to) = from_bits<std::int64_t>(FieldType::SInt64, bits);
        NEXT_FIELD();
    op_fixed32:
        if (!fixed_in<4>(q, e, bits)) return nullptr;
        store(to, static_cast<std::uint32_t>(bits));
        NEXT_FIELD();
    op_fixed64:
        if (!fixed_in<8>(q, e, bits)) return nullptr;
        store(to, bits);
        NEXT_FIELD();
    op_string:
        if (!string_in(q, e, *reinterpret_cast<std::string*>(to), true)) return nullptr;
        NEXT_FIELD();
    op_bytes:
        if (!string_in(q, e, *reinterpret_cast<std::string*>(to), false)) return nullptr;
        NEXT_FIELD();
    op_message: {
        const Entry* const en = &pl.entries[place_of_word(w)];
        auto* holder = reinterpret_cast<OptionalMessageStorage*>(to);
        if (holder->ptr == nullptr) holder->ptr = en->ops->create_in(blocks);
        q = sub_message(q, e, holder->ptr, *en->sub, depth);
        if (q == nullptr) return nullptr;
        NEXT_FIELD();
    }
    op_message_list: {
        const Entry* const en = &pl.entries[place_of_word(w)];
        const MessageOps& ops = *en->ops;
        if (!charge_memory(ops.size)) return nullptr;
        if (to != grown) {
            if (ops.list_size(to) == 0) ops.list_reserve(to, expected_count(en->number, kLen, ops.size, at, e));
            grown = to;
        }
        q = sub_message(q, e, ops.list_append(to), *en->sub, depth);
        if (q == nullptr) return nullptr;
        NEXT_FIELD();
    }
    op_entry_list: {
        // Read into a new entry at the list's end; repeated keys
        // are settled when the message ends.
        const Entry* const en = &pl.entries[place_of_word(w)];
        const MessageOps& ops = *en->ops;
        std::uint64_t n;
        if (!varint_in(q, e, n)) return nullptr;
        if (n > static_cast<std::uint64_t>(e - q)) {
            fail(text::kEnd);
            return nullptr;
        }
        if (!charge_memory(ops.size)) return nullptr;
        if (to != grown) {
            if (ops.list_size(to) == 0) ops.list_reserve(to, expected_count(en->number, kLen, ops.size, at, e));
            grown = to;
        }
        bool inner = false;
        q = fields<true>(q, q + n, ops.list_append(to), *en->sub, depth, inner);
        if (q == nullptr) return nullptr;
        if constexpr (!kEntry) maps = true;
        NEXT_FIELD();
    }
    op_string_list:
        if (!string_list_in(q, e, *reinterpret_cast<std::vector<std::string>*>(to), true, at, pl.entries[place_of_word(w)]))
            return nullptr;
        NEXT_FIELD();
    op_bytes_list:
        if (!string_list_in(q, e, *reinterpret_cast<std::vector<std::string>*>(to), false, at, pl.entries[place_of_word(w)]))
            return nullptr;
        NEXT_FIELD();
    op_string_map: {
        // Staged for the end of the message, read in place (a
        // failed read fails the whole message, staged entries and
        // all).
        std::uint64_t n;
        if (!varint_in(q, e, n)) return nullptr;
        if (n > static_cast<std::uint64_t>(e - q)) {
            fail(text::kEnd);
            return nullptr;
        }
        if (!charge_memory(sizeof(StringMap::value_type))) return nullptr;
        const Entry* const en = &pl.entries[place_of_word(w)];
        auto* map = reinterpret_cast<StringMap*>(to);
        StagedMap* s = nullptr;
        for (StagedMap& c : *staged)
            if (c.map == map) s = &c;
        if (s == nullptr) {
            s = &staged->emplace_back(StagedMap{map, {}});
            s->entries.reserve(expected_count(en->number, kLen, sizeof(StringMap::value_type), at, e));
        }
        auto& [key, value] = s->entries.emplace_back();
        const char* const stop = q + n;
        while (q < stop) {
            std::uint32_t k = 0, kw = 0;
            if (!tag_in(q, stop, k, kw)) return nullptr;
            if (k == 1 || k == 2) {
                if (kw != kLen) {
                    fail(text::kMismatch, {k, kLen, kw});
                    return nullptr;
                }
                if (!string_in(q, stop, k == 1 ? key : value, true)) return nullptr;
            } else {
                p = q;
                end = stop;
                if (!unknown(k, kw, depth, nullptr, false)) return nullptr;
                q = p;
            }
        }
        NEXT_FIELD();
    }
op_other:  // not reached: taken by `resolve`
done:
    return q;
#undef NEXT_FIELD
}

bool Decoder::message(void* msg, const Plan& pl, std::uint32_t depth) {
    bool maps = false;
    if (!pl.string_maps) {
        const char* r = fields<false>(p, end, msg, pl, depth, maps);
        if (r == nullptr) return false;
        p = r;
    } else {
        std::vector<StagedMap> strings;
        struct Restore {
            std::vector<StagedMap>*& slot;
            std::vector<StagedMap>* outer;
            ~Restore() { slot = outer; }
        } restore{staged, staged};
        staged = &strings;
        const char* r = fields<false>(p, end, msg, pl, depth, maps);
        if (r == nullptr) return false;
        p = r;
        for (StagedMap& s : strings) {
            // The map's entries, then the ones read (the later of equal keys wins).
            if (!s.map->empty()) {
                std::vector<StringMap::value_type> all;
                all.reserve(s.map->size() + s.entries.size());
                for (auto& e : *s.map) all.push_back(std::move(e));
                for (auto& e : s.entries) all.push_back(std::move(e));
                s.entries.swap(all);
            }
            s.map->assign_entries(s.entries.data(), s.entries.size());
        }
    }
    if (maps) settle_maps(msg, pl);
    return true;
}

void Decoder::settle_maps(void* msg, const Plan& pl) {
    for (std::uint32_t i = 0; i < pl.count; ++i) {
        const Entry& e = pl.entries[i];
        if (e.op != Op::EntryList) continue;
        void* list = static_cast<char*>(msg) + e.offset;
        if (e.ops->list_size(list) > 1) e.ops->dedupe_entries(list);
    }
}

bool Decoder::map_entry(void* msg, const Entry& me, std::uint32_t depth) {
    const FieldInfo& f = *me.f;
    std::uint64_t n;
    if (!length(n, false)) return false;
    const char* outer = end;
    const char* entry_end = p + n;
    void* storage = field_ptr(msg, f);
    if (string_map(f)) {
        if (!charge_memory(sizeof(StringMap::value_type))) return false;
        auto* map = static_cast<StringMap*>(storage);
        StagedMap* s = nullptr;
        for (StagedMap& c : *staged)
            if (c.map == map) s = &c;
        if (s == nullptr) {
            s = &staged->emplace_back(StagedMap{map, {}});
            s->entries.reserve(expected_count(f.number, kLen, sizeof(StringMap::value_type)));
        }
        // Read in place (a failed read fails the whole message, staged
        // entries and all).
        auto& [key, value] = s->entries.emplace_back();
        end = entry_end;
        while (p < end) {
            std::uint32_t number = 0, wire = 0;
            if (!tag(number, wire)) return false;
            if (number == 1 || number == 2) {
                if (wire != kLen) return fail(text::kMismatch, {number, kLen, wire});
                if (!string_value(number == 1 ? key : value, true)) return false;
            } else if (!unknown(number, wire, depth, nullptr, false)) {
                return false;
            }
        }
        end = outer;
        return true;
    }
    const MessageOps& ops = *f.message->ops;
    if (!charge_memory(ops.size)) return false;
    if (ops.list_size(storage) == 0) ops.list_reserve(storage, expected_count(f.number, kLen, ops.size));
    void* e = ops.list_append(storage);
    bool maps = false;
    const char* r = fields<true>(p, entry_end, e, *me.sub, depth, maps);
    if (r == nullptr) return false;
    p = r;
    return true;
}

bool Decoder::field(void* msg, const MessageTable& t, const Entry& e, std::uint32_t wire, std::uint32_t depth) {
    const FieldInfo& f = *e.f;
    void* p_field = field_ptr(msg, f);
    if (f.card == Cardinality::Map) {
        if (wire != kLen) return fail(text::kMismatch, {f.number, kLen, wire});
        return map_entry(msg, e, depth);
    }
    const std::uint32_t expected = wire_of(f.type);
    if (f.type == FieldType::Message) {
        if (wire != kLen) return fail(text::kMismatch, {f.number, kLen, wire});
        const MessageTable& mt = *f.message;
        if (f.card == Cardinality::Repeated) {
            if (!charge_memory(mt.ops->size)) return false;
            if (mt.ops->list_size(p_field) == 0) mt.ops->list_reserve(p_field, expected_count(f.number, kLen, mt.ops->size));
            return nested(mt.ops->list_append(p_field), *e.sub, depth);
        }
        auto* holder = static_cast<OptionalMessageStorage*>(p_field);
        if (f.presence == Presence::Member && !active(msg, t, f)) {
            // A new member replaces the group's value (made fresh by the selection).
            holder = static_cast<OptionalMessageStorage*>(
                choose_member(msg, t, f, blocks));
        }
        if (holder->ptr == nullptr) holder->ptr = mt.ops->create_in(blocks);
        return nested(holder->ptr, *e.sub, depth);
    }
    const bool packable = f.card == Cardinality::Repeated && expected != kLen;
    if (wire != expected && !(packable && wire == kLen)) return fail(text::kMismatch, {f.number, expected, wire});
    if (f.presence == Presence::Member && !active(msg, t, f)) {
        p_field = choose_member(msg, t, f, blocks);
    }
    if (f.type == FieldType::Enum) {
        if (f.card == Cardinality::Repeated) {
            auto& v = *static_cast<std::vector<std::int32_t>*>(p_field);
            std::uint64_t bits;
            if (wire == kLen) return packed(v, FieldType::Int32, kVarint);
            if (!varint(bits) || !charge_memory(sizeof(std::int32_t))) return false;
            v.push_back(from_bits<std::int32_t>(FieldType::Int32, bits));
            return true;
        }
        std::uint64_t bits;
        if (!varint(bits)) return false;
        const auto e = from_bits<std::int32_t>(FieldType::Int32, bits);
        if (f.presence == Presence::Explicit) {
            *static_cast<OptionalEnumStorage*>(p_field) = OptionalEnumStorage{e, true};
        } else {
            static_cast<OpenEnumStorage*>(p_field)->number = e;
        }
        return true;
    }
    return with_scalar(f.type, [&]<class T>(std::type_identity<T>) -> bool {
        const bool utf8 = f.type == FieldType::String;
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) {
                auto& v = *static_cast<std::vector<std::string>*>(p_field);
                if (v.empty()) v.reserve(expected_count(f.number, kLen, sizeof(std::string)));
                std::string s;
                if (!string_value(s, utf8) || !charge_memory(sizeof(std::string))) return false;
                v.push_back(std::move(s));
                return true;
            }
            if (f.presence == Presence::Explicit) {
                auto& o = *static_cast<std::optional<std::string>*>(p_field);
                if (!o) o.emplace();
                return string_value(*o, utf8);
            }
            return string_value(*static_cast<std::string*>(p_field), utf8);
        } else {
            std::uint64_t bits;
            auto read = [&]() { return expected == kVarint ? varint(bits) : fixed(expected == kI64 ? 8 : 4, bits); };
            if (f.card == Cardinality::Repeated) {
                auto& v = *static_cast<std::vector<T>*>(p_field);
                if (wire == kLen) return packed(v, f.type, expected);
                if (!read() || !charge_memory(sizeof(T))) return false;
                v.push_back(from_bits<T>(f.type, bits));
                return true;
            }
            if (!read()) return false;
            if (f.presence == Presence::Explicit) {
                *static_cast<std::optional<T>*>(p_field) = from_bits<T>(f.type, bits);
            } else {
                *static_cast<T*>(p_field) = from_bits<T>(f.type, bits);
            }
            return true;
        }
    });
}

}  // namespace

std::uint32_t encoded_size(const void* msg, const MessageTable& t) {
    std::vector<std::uint32_t> lens;
    const std::uint64_t n = message_size(msg, t, lens);
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

void encode(const void* msg, const MessageTable& t, std::string& out) {
    Writer w;
    write_message(msg, plan_of(t), w);
    out.append(w.data());
}

bool encode_to(const void* msg, const MessageTable& t, char* (*place)(std::size_t n, void* context), void* context) {
    Writer w;
    write_message(msg, plan_of(t), w);
    const std::string_view bytes = w.data();
    char* to = place(bytes.size(), context);
    if (to == nullptr) return false;
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return true;
}

bool merge(std::string_view in, void* msg, const MessageTable& t, const Dialect& d, std::string& error) {
    Budgets budgets{d.unknown_fields, d.element_memory, d.element_memory != 0};
    Decoder dec{in.data(), in.data() + in.size(), d, budgets, error};
    return dec.message(msg, plan_of(t), d.depth);
}

}  // namespace common::wire
