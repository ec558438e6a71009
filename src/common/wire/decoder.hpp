// The decoder: its state, the reading steps the field loop inlines (varints,
// tags, fixed-width values, strings, nested messages) and the budgets it
// charges. Included by the codec's own sources only: decode.cpp holds the
// field loop, decode_row.cpp the row-by-row path (packed runs, explicit
// presence, maps read one entry at a time), unknown fields and the error
// texts with numbers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/utf8.hpp"
#include "common/wire/plan.hpp"

namespace common::wire::detail {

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

// Sets a string read from the input, which goes on to `limit`. An empty
// one (a field read for the first time, a fresh map entry) is made anew
// from the bytes, which the compiler builds inline: a short one (most
// keys and values) from a fixed count of bytes, then cut to its length,
// so that no copy of a length known only when running is called for it.
// Assigning goes through the library's general replace.
[[gnu::always_inline]] inline void set_string(std::string& out, std::string_view s, const char* limit) {
    constexpr std::size_t kShort = 15;  // a string's room within itself in the usual library
    if (out.empty()) {
        std::destroy_at(&out);
        if (s.size() <= kShort && static_cast<std::size_t>(limit - s.data()) >= kShort) {
            std::construct_at(&out, s.data(), kShort);
            out.resize(s.size());
        } else {
            std::construct_at(&out, s.data(), s.size());
        }
    } else {
        out.assign(s);
    }
}

// What a decode may still spend: kept unknown fields, and bytes of list
// elements and map entries (without a budget: more than any input can
// spend, so the charge is one test either way).
struct Budgets {
    std::uint64_t unknown;
    std::uint64_t memory;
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
std::size_t count_run(const char* q, const char* e, std::uint64_t key);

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
    Budgets budgets;
    std::string& error;
    // Where the tag of the field being read starts.
    const char* field_start = nullptr;
    // The string-keyed maps of the message being read.
    std::vector<StagedMap>* staged = nullptr;
    // Where the nested messages' blocks come from (the thread's cache).
    BlockCache& blocks = this_thread_blocks();
    // Where the input ends (past the end of the message being read).
    const char* const limit = end;

    bool fail(std::string_view text) {
        error.assign(text);
        return false;
    }
    // A text with "{}" placeholders filled in order.
    bool fail(std::string_view text, std::initializer_list<std::uint64_t> numbers);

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
    // A one-byte tag `b` (field numbers below 16), its byte read.
    [[gnu::always_inline]] bool short_tag(std::uint8_t b, std::uint32_t& number, std::uint32_t& wire) {
        wire = b & 7u;
        number = b >> 3;
        if (wire >= 6) return fail(text::kWireType, {wire});
        if (number == 0) return fail(text::kFieldNumber);
        return true;
    }
    // The same reads on a position held by the caller (in a register while
    // a message's fields are stored).
    [[gnu::always_inline]] bool tag_in(const char*& q, const char* e, std::uint32_t& number, std::uint32_t& wire) {
        if (q < e) {
            if (const auto b = static_cast<std::uint8_t>(*q); b < 0x80) {
                ++q;
                return short_tag(b, number, wire);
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
        set_string(out, s, limit);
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
                ++p;
                return short_tag(b, number, wire);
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
                 bool charge);

    bool string_value(std::string& out, bool utf8) {
        std::uint64_t n;
        if (!length(n, false)) return false;
        std::string_view s(p, static_cast<std::size_t>(n));
        if (utf8 && !valid_utf8(s)) return fail(text::kUtf8);
        set_string(out, s, limit);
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
        return std::min<std::uint64_t>(n, budgets.memory / element + 1);
    }

    // A packed run of numbers appended to `v` (its tag read): the run's
    // length, then the elements, charged to the element memory budget as
    // one element at a time would be (a bad element before the budget ends
    // fails as that element, else the budget fails).
    template <class T>
    bool packed(std::vector<T>& v, FieldType type, std::uint32_t expected);

    bool message(void* msg, const Plan& pl, std::uint32_t depth);
    // Entries of the maps held as lists of entries, once a message is read:
    // of repeated keys the later entry wins, at the place of the first.
    [[gnu::noinline]] static void settle_maps(void* msg, const Plan& pl);
    // The fields of [q, e) read into `msg`: where they end (`e`), or
    // nullptr on an error. The position is the caller's (a register while
    // the fields are stored); the paths that read through `p` and `end`
    // get them set first. `kEntry`: of a map entry (fields other than key
    // and value are skipped, neither kept nor counted); otherwise the maps
    // held as lists of entries are settled once the fields are read.
    template <bool kEntry>
    const char* fields(const char* q, const char* e, void* msg, const Plan& pl, std::uint32_t depth);
    // The field whose tag starts at `q` when the one-byte table does not
    // settle it (a longer tag, a wire type other than the field's own, an
    // unknown field, a row of code Other): reads what it can whole (an
    // unknown or Other field: `go` nullptr) or returns the entry's dispatch
    // with `q` past the tag; `q` nullptr on an error.
    struct Step {
        const char* q;
        const Dispatch* go;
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
        if (!pl.string_maps) return fields<false>(q, stop, msg, pl, depth - 1);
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
    // One entry of a string map (its tag at `at` read) at [q, e), staged:
    // where it ends, or nullptr on an error.
    [[gnu::noinline]] const char* string_map_entry(const char* q, const char* e, StringMap* map, const Entry& en,
                                                   const char* at, std::uint32_t depth);
    bool field(void* msg, const MessageTable& t, const Entry& e, std::uint32_t wire, std::uint32_t depth);
    bool map_entry(void* msg, const Entry& e, std::uint32_t depth);
};

// Makes `f` its group's active member and returns its storage, fresh (see
// select_member). A group with no active member holds only defaults, so
// there is nothing to clear but a message left behind.
void* choose_member(void* msg, const MessageTable& t, const FieldInfo& f, BlockCache& blocks);

}  // namespace common::wire::detail
