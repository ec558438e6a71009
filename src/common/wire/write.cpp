// Encoding: the size pass (`encoded_size`) and the write pass, which walks
// a message's plan from its last field backwards into a buffer filled from
// its end (Writer).
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/wire/codec.hpp"
#include "common/wire/plan.hpp"

namespace common::wire {
namespace detail {
namespace {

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

// ---------------------------------------------------------------- size pass

std::uint64_t message_size(const void* msg, const MessageTable& t);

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

// A nested message's size with its length prefix.
std::uint64_t nested_size(const void* msg, const MessageTable& t) {
    const std::uint64_t n = message_size(msg, t);
    return varint_size(n) + n;
}

inline std::uint64_t string_entry_size(const std::string& k, const std::string& v) {
    return 2 + varint_size(k.size()) + k.size() + varint_size(v.size()) + v.size();
}

std::uint64_t field_size(const void* msg, const MessageTable& t, const FieldInfo& f) {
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
        for (std::size_t i = 0; i < count; ++i) n += tag + nested_size(ops.list_at(p, i), *f.message);
        return n;
    }
    if (f.type == FieldType::Message) {
        if (f.card == Cardinality::Repeated) {
            const MessageOps& ops = *f.message->ops;
            const std::size_t count = ops.list_size(p);
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < count; ++i) n += tag + nested_size(ops.list_at(p, i), *f.message);
            return n;
        }
        const void* m = static_cast<const OptionalMessageStorage*>(p)->ptr;
        if (m == nullptr) {
            if (f.presence != Presence::Member) return 0;
            m = f.message->ops->default_instance();
        }
        return tag + nested_size(m, *f.message);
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

std::uint64_t message_size(const void* msg, const MessageTable& t) {
    std::uint64_t n = 0;
    const bool entry = (t.flags & kMessageMapEntry) != 0;
    in_number_order(t, [&](const FieldInfo& f, std::uint32_t) {
        if (entry && f.card == Cardinality::Singular) {
            // A map entry carries its key and value even when they are defaults.
            if (f.type == FieldType::Message) {
                const void* m = static_cast<const OptionalMessageStorage*>(field_ptr(msg, f))->ptr;
                n += tag_size(f.number) + nested_size(m ? m : f.message->ops->default_instance(), *f.message);
                return;
            }
            const std::uint64_t s = field_size(msg, t, f);
            if (s == 0) {
                n += tag_size(f.number) + (wire_of(f.type) == kI64 ? 8 : wire_of(f.type) == kI32 ? 4 : 1);
            } else {
                n += s;
            }
            return;
        }
        if (!plainly_absent(msg, t, f)) n += field_size(msg, t, f);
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
    // A string map's entry (key 1, value 2) with its tag (made in advance:
    // its n bytes at the top of `word`) and length, room made once.
    void string_entry(std::string_view key, std::string_view value, std::uint64_t word, std::size_t n) {
        ensure(key.size() + value.size() + 40);
        char* p = p_;
        char* const stop = p;
        p -= value.size();
        if (!value.empty()) std::memcpy(p, value.data(), value.size());
        p = put_varint_at(p, value.size());
        *--p = 0x12;
        p -= key.size();
        if (!key.empty()) std::memcpy(p, key.data(), key.size());
        p = put_varint_at(p, key.size());
        *--p = 0x0A;
        p = put_varint_at(p, static_cast<std::uint64_t>(stop - p));
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p - 8, &word, 8);
            p -= n;
        } else {
            for (std::size_t i = 0; i < n; ++i) *--p = static_cast<char>(word >> (8 * (7 - i)));
        }
        p_ = p;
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
                w.string_entry(it->first, it->second, e.tag_word, e.tag_len);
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
        const std::uint32_t c = load32(base + pl.entries[0].go.case_offset);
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
            if (load32(base + e.go.case_offset) != e.go.case_value) continue;
            always = true;
        }
        write_entry(base, pl, e, p, always, w);
    }
}

}  // namespace
}  // namespace detail

using namespace detail;

std::string field_tag(const MessageTable& t, std::size_t offset) {
    std::string out;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const FieldInfo& f = t.fields[i];
        if (f.offset != offset) continue;
        const bool packed = f.repeated() && f.type != FieldType::String && f.type != FieldType::Bytes &&
                            f.type != FieldType::Message && !(f.flags & kFieldUnpacked);
        std::uint64_t tag = (std::uint64_t{f.number} << 3) | (packed || f.is_map() ? kLen : wire_of(f.type));
        for (; tag >= 0x80; tag >>= 7) out += static_cast<char>((tag & 0x7F) | 0x80);
        out += static_cast<char>(tag);
        break;
    }
    return out;
}

std::uint32_t encoded_size(const void* msg, const MessageTable& t) {
    const std::uint64_t n = message_size(msg, t);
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

}  // namespace common::wire
