// The binary codec engine over the model's tables (see codec.hpp).
#include "common/wire/codec.hpp"

#include <bit>
#include <cstring>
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
inline std::size_t tag_size(std::uint32_t number) {
    return number < 16 ? 1 : varint_size(std::uint64_t{number} << 3);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// ASCII eight bytes at a time.
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080u) break;
    }
    for (; i < s.size() && static_cast<unsigned char>(s[i]) < 0x80; ++i) {
    }
    return i == s.size() || common::text::is_valid_utf8(s.substr(i));
}

inline bool active(const void* msg, const MessageTable& t, const FieldInfo& f);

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

struct Writer {
    char* p;
    const std::uint32_t* lens;

    void byte(std::uint8_t b) { *p++ = static_cast<char>(b); }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<char>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<char>(v);
    }
    void tag(std::uint32_t number, std::uint32_t wire) { varint((std::uint64_t{number} << 3) | wire); }
    void fixed(std::uint64_t bits, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    }
    void bytes(std::string_view s) {
        varint(s.size());
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void value(std::uint32_t wire, std::uint64_t bits) {
        if (wire == kVarint) {
            varint(bits);
        } else {
            fixed(bits, wire == kI64 ? 8 : 4);
        }
    }
};

void write_message(const void* msg, const MessageTable& t, Writer& w);

void write_unknowns(const UnknownFieldList& list, Writer& w) {
    for (const UnknownField& u : list) {
        switch (u.kind) {
            case UnknownField::Kind::Varint:
                w.tag(u.number, kVarint);
                w.varint(u.value);
                break;
            case UnknownField::Kind::Fixed64:
                w.tag(u.number, kI64);
                w.fixed(u.value, 8);
                break;
            case UnknownField::Kind::Fixed32:
                w.tag(u.number, kI32);
                w.fixed(u.value, 4);
                break;
            case UnknownField::Kind::LengthDelimited:
                w.tag(u.number, kLen);
                w.bytes(u.bytes);
                break;
            case UnknownField::Kind::Group:
                w.tag(u.number, kStartGroup);
                write_unknowns(u.group, w);
                w.tag(u.number, kEndGroup);
                break;
        }
    }
}

void write_nested(std::uint32_t number, const void* msg, const MessageTable& t, Writer& w) {
    w.tag(number, kLen);
    w.varint(*w.lens++);
    write_message(msg, t, w);
}

void write_field(const void* msg, const MessageTable& t, const FieldInfo& f, Writer& w, bool entry) {
    const void* p = field_ptr(msg, f);
    if (f.presence == Presence::Member && !active(msg, t, f)) return;
    // Written even when it holds its default: a set field, an active
    // member, a map entry's key and value.
    const bool always = entry || f.presence != Presence::Implicit;
    if (f.card == Cardinality::Map) {
        if (string_map(f)) {
            for (const auto& [k, v] : *static_cast<const StringMap*>(p)) {
                w.tag(f.number, kLen);
                w.varint(string_entry_size(k, v));
                w.byte(0x0A);
                w.bytes(k);
                w.byte(0x12);
                w.bytes(v);
            }
            return;
        }
        const MessageOps& ops = *f.message->ops;
        const std::size_t count = ops.list_size(p);
        for (std::size_t i = 0; i < count; ++i) write_nested(f.number, ops.list_at(p, i), *f.message, w);
        return;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            const std::size_t count = ops.list_size(p);
            for (std::size_t i = 0; i < count; ++i) write_nested(f.number, ops.list_at(p, i), *f.message, w);
            return;
        }
        const void* m = static_cast<const OptionalMessageStorage*>(p)->ptr;
        if (m == nullptr) {
            // An unset message is left out, unless it is a map entry's value
            // or the active member (which an engine keeps made).
            if (!entry && f.presence != Presence::Member) return;
            m = f.message->ops->default_instance();
        }
        write_nested(f.number, m, *f.message, w);
        return;
    }
    if (f.type == FieldType::Enum) {
        if (f.card == Cardinality::Repeated) {
            const auto& v = *static_cast<const std::vector<std::int32_t>*>(p);
            if (v.empty()) return;
            if (f.flags & kFieldUnpacked) {
                for (std::int32_t e : v) {
                    w.tag(f.number, kVarint);
                    w.varint(to_bits(FieldType::Int32, e));
                }
                return;
            }
            std::uint64_t n = 0;
            for (std::int32_t e : v) n += varint_size(to_bits(FieldType::Int32, e));
            w.tag(f.number, kLen);
            w.varint(n);
            for (std::int32_t e : v) w.varint(to_bits(FieldType::Int32, e));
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
        w.tag(f.number, kVarint);
        w.varint(to_bits(FieldType::Int32, e));
        return;
    }
    const std::uint32_t wire = wire_of(f.type);
    with_scalar(f.type, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) {
                for (const std::string& s : *static_cast<const std::vector<std::string>*>(p)) {
                    w.tag(f.number, kLen);
                    w.bytes(s);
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
            w.tag(f.number, kLen);
            w.bytes(*s);
        } else {
            if (f.card == Cardinality::Repeated) {
                const auto& v = *static_cast<const std::vector<T>*>(p);
                if (v.empty()) return;
                if (f.flags & kFieldUnpacked) {
                    for (std::size_t i = 0; i < v.size(); ++i) {
                        w.tag(f.number, wire);
                        w.value(wire, to_bits<T>(f.type, v[i]));
                    }
                    return;
                }
                std::uint64_t n;
                if (wire == kVarint) {
                    n = 0;
                    for (std::size_t i = 0; i < v.size(); ++i) n += varint_size(to_bits<T>(f.type, v[i]));
                } else {
                    n = (wire == kI64 ? 8 : 4) * v.size();
                }
                w.tag(f.number, kLen);
                w.varint(n);
                for (std::size_t i = 0; i < v.size(); ++i) w.value(wire, to_bits<T>(f.type, v[i]));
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
            w.tag(f.number, wire);
            w.value(wire, bits);
        }
    });
}

void write_message(const void* msg, const MessageTable& t, Writer& w) {
    const bool entry = (t.flags & kMessageMapEntry) != 0;
    in_number_order(t, [&](const FieldInfo& f, std::uint32_t) {
        if (entry || !plainly_absent(msg, t, f)) write_field(msg, t, f, w, entry);
    });
    write_unknowns(unknowns(msg, t), w);
}

// ---------------------------------------------------------------- decoding

struct Budgets {
    std::uint64_t unknown;
    std::uint64_t memory;
    bool memory_limited;
};

struct Decoder {
    const char* p;
    const char* end;
    const Dialect& dialect;
    Budgets& budgets;
    std::string& error;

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

    bool varint(std::uint64_t& out) {
        if (p < end && static_cast<std::uint8_t>(*p) < 0x80) {
            out = static_cast<std::uint8_t>(*p++);
            return true;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p == end) return fail(text::kEnd);
            const auto b = static_cast<std::uint8_t>(*p++);
            if (i == 9 && b > 1) return fail(text::kVarint);
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return fail(text::kVarint);  // not reached: the tenth byte ends it
    }
    bool fixed(std::size_t n, std::uint64_t& out) {
        if (static_cast<std::size_t>(end - p) < n) return fail(text::kEnd);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
        p += n;
        out = v;
        return true;
    }
    bool length(std::uint64_t& n, bool nested) {
        if (!varint(n)) return false;
        if (nested && dialect.nested_length_limit && n >= 0x80000000u) return fail(text::kSizeLimit);
        if (n > static_cast<std::uint64_t>(end - p)) return fail(text::kEnd);
        return true;
    }
    bool tag(std::uint32_t& number, std::uint32_t& wire) {
        std::uint64_t t;
        if (!varint(t)) return false;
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
                    std::uint32_t n, wt;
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
        out.assign(s);
        p += n;
        return true;
    }

    bool message(void* msg, const MessageTable& t, std::uint32_t depth);
    bool nested(void* msg, const MessageTable& t, std::uint32_t depth);
    bool field(void* msg, const MessageTable& t, const FieldInfo& f, std::uint32_t wire, std::uint32_t depth);
    bool map_entry(void* msg, const FieldInfo& f, std::uint32_t depth);
};

// The row with field number `number`, or nullptr. Numbers 1..n of a table
// of n rows are found at their place in number order at once.
inline const FieldInfo* row_for(const MessageTable& t, std::uint32_t number) {
    const std::uint32_t n = t.field_count;
    auto at = [&](std::uint32_t k) -> const FieldInfo& { return t.fields[t.number_order ? t.number_order[k] : k]; };
    if (number - 1 < n && at(number - 1).number == number) return &at(number - 1);
    for (std::uint32_t k = 0; k < n; ++k)
        if (at(k).number == number) return &at(k);
    return nullptr;
}

bool Decoder::message(void* msg, const MessageTable& t, std::uint32_t depth) {
    bool maps = false;
    while (p < end) {
        std::uint32_t number, wire;
        if (!tag(number, wire)) return false;
        const FieldInfo* f = row_for(t, number);
        if (f == nullptr) {
            if (!unknown(number, wire, depth, &unknowns(msg, t), true)) return false;
            continue;
        }
        if (!field(msg, t, *f, wire, depth)) return false;
        maps |= f->card == Cardinality::Map && f->message != nullptr;
    }
    if (maps) {
        // Entries of a list-held map: of repeated keys the later entry wins,
        // at the place of the first.
        for (std::uint32_t i = 0; i < t.field_count; ++i) {
            const FieldInfo& f = t.fields[i];
            if (f.card != Cardinality::Map || f.message == nullptr) continue;
            void* list = field_ptr(msg, f);
            const MessageOps& ops = *f.message->ops;
            if (ops.list_size(list) > 1) ops.dedupe_entries(list);
        }
    }
    return true;
}

bool Decoder::nested(void* msg, const MessageTable& t, std::uint32_t depth) {
    if (depth == 0) return fail(text::kRecursion);
    std::uint64_t n;
    if (!length(n, true)) return false;
    const char* outer = end;
    end = p + n;
    const bool ok = message(msg, t, depth - 1);
    if (!ok) return false;
    end = outer;
    return true;
}

bool Decoder::map_entry(void* msg, const FieldInfo& f, std::uint32_t depth) {
    std::uint64_t n;
    if (!length(n, false)) return false;
    const char* outer = end;
    const char* entry_end = p + n;
    void* storage = field_ptr(msg, f);
    if (string_map(f)) {
        if (!charge_memory(sizeof(StringMap::value_type))) return false;
        std::string key, value;
        end = entry_end;
        while (p < end) {
            std::uint32_t number, wire;
            if (!tag(number, wire)) return false;
            if (number == 1 || number == 2) {
                if (wire != kLen) return fail(text::kMismatch, {number, kLen, wire});
                if (!string_value(number == 1 ? key : value, true)) return false;
            } else if (!unknown(number, wire, depth, nullptr, false)) {
                return false;
            }
        }
        end = outer;
        static_cast<StringMap*>(storage)->insert_or_assign(std::move(key), std::move(value));
        return true;
    }
    const MessageTable& et = *f.message;
    if (!charge_memory(et.ops->size)) return false;
    void* e = et.ops->list_append(storage);
    end = entry_end;
    while (p < end) {
        std::uint32_t number, wire;
        if (!tag(number, wire)) return false;
        const FieldInfo* ef = (number == 1 || number == 2) ? row_for(et, number) : nullptr;
        if (ef == nullptr) {
            if (!unknown(number, wire, depth, nullptr, false)) return false;
            continue;
        }
        if (!field(e, et, *ef, wire, depth)) return false;
    }
    end = outer;
    return true;
}

bool Decoder::field(void* msg, const MessageTable& t, const FieldInfo& f, std::uint32_t wire,
                    std::uint32_t depth) {
    void* p_field = field_ptr(msg, f);
    if (f.card == Cardinality::Map) {
        if (wire != kLen) return fail(text::kMismatch, {f.number, kLen, wire});
        return map_entry(msg, f, depth);
    }
    const std::uint32_t expected = wire_of(f.type);
    if (f.type == FieldType::Message) {
        if (wire != kLen) return fail(text::kMismatch, {f.number, kLen, wire});
        const MessageTable& mt = *f.message;
        if (f.card == Cardinality::Repeated) {
            if (!charge_memory(mt.ops->size)) return false;
            return nested(mt.ops->list_append(p_field), mt, depth);
        }
        auto* holder = static_cast<OptionalMessageStorage*>(p_field);
        if (f.presence == Presence::Member && !active(msg, t, f)) {
            // A new member replaces the group's value once it is read.
            void* fresh = mt.ops->create();
            if (!nested(fresh, mt, depth)) {
                mt.ops->destroy(fresh);
                return false;
            }
            auto* h = static_cast<OptionalMessageStorage*>(
                select_member(msg, t, static_cast<std::uint32_t>(&f - t.fields)));
            mt.ops->destroy(h->ptr);
            h->ptr = fresh;
            return true;
        }
        if (holder->ptr == nullptr) holder->ptr = mt.ops->create();
        return nested(holder->ptr, mt, depth);
    }
    const bool packable = f.card == Cardinality::Repeated && expected != kLen;
    if (wire != expected && !(packable && wire == kLen)) return fail(text::kMismatch, {f.number, expected, wire});
    if (f.presence == Presence::Member && !active(msg, t, f)) {
        p_field = select_member(msg, t, static_cast<std::uint32_t>(&f - t.fields));
    }
    if (f.type == FieldType::Enum) {
        if (f.card == Cardinality::Repeated) {
            auto& v = *static_cast<std::vector<std::int32_t>*>(p_field);
            std::uint64_t bits;
            if (wire == kLen) {
                std::uint64_t n;
                if (!length(n, false)) return false;
                const char* outer = end;
                end = p + n;
                while (p < end) {
                    if (!varint(bits)) return false;
                    if (!charge_memory(sizeof(std::int32_t))) return false;
                    v.push_back(from_bits<std::int32_t>(FieldType::Int32, bits));
                }
                end = outer;
                return true;
            }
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
                std::string s;
                if (!string_value(s, utf8) || !charge_memory(sizeof(std::string))) return false;
                static_cast<std::vector<std::string>*>(p_field)->push_back(std::move(s));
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
                if (wire == kLen) {
                    std::uint64_t n;
                    if (!length(n, false)) return false;
                    const char* outer = end;
                    end = p + n;
                    while (p < end) {
                        if (!read() || !charge_memory(sizeof(T))) return false;
                        v.push_back(from_bits<T>(f.type, bits));
                    }
                    end = outer;
                    return true;
                }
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
    thread_local std::vector<std::uint32_t> lens;
    lens.clear();
    const std::uint64_t n = message_size(msg, t, lens);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(n));
    Writer w{out.data() + start, lens.data()};
    write_message(msg, t, w);
    if (lens.capacity() > 4096) lens = {};
}

bool merge(std::string_view in, void* msg, const MessageTable& t, const Dialect& d, std::string& error) {
    Budgets budgets{d.unknown_fields, d.element_memory, d.element_memory != 0};
    Decoder dec{in.data(), in.data() + in.size(), d, budgets, error};
    return dec.message(msg, t, d.depth);
}

}  // namespace common::wire
