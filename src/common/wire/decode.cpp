// Decoding: the field loop (one jump per field, by the field's code), the
// long way for tags the one-byte table does not settle, a message's end
// (string maps joined, repeated map keys settled), and `merge`.
#include <string>
#include <vector>

#include "common/wire/codec.hpp"
#include "common/wire/decoder.hpp"

namespace common::wire {
namespace detail {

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

template <bool kEntry>
Decoder::Step Decoder::resolve(const char* q, const char* const e, void* msg, const Plan& pl, std::uint32_t depth,
                               bool& maps) {
    const char* const at = q;
    std::uint32_t number = 0, wire = 0;
    if (!tag_in(q, e, number, wire)) return {nullptr, nullptr};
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
        if (!unknown(number, wire, depth, kEntry ? nullptr : &unknowns(msg, *pl.t), !kEntry)) return {nullptr, nullptr};
        return {p, nullptr};
    }
    if (wire != en->wire || en->op == Op::Other) {
        // Packed runs, explicit presence, mismatched wire types.
        p = q;
        end = e;
        if constexpr (!kEntry) field_start = at;
        if (!field(msg, *pl.t, *en, wire, depth)) return {nullptr, nullptr};
        if constexpr (!kEntry) maps |= en->f->card == Cardinality::Map && en->sub != nullptr;
        return {p, nullptr};
    }
    return {q, &en->go};
}

template <bool kEntry>
const char* Decoder::fields(const char* q, const char* const e, void* msg, const Plan& pl, std::uint32_t depth) {
    char* const base = static_cast<char*>(msg);
    // Whether a map held as a list of entries was read.
    bool maps = false;
    // The list last appended to (room for its elements is reserved once).
    const void* grown = nullptr;
    const char* at;  // the field's tag
    const Dispatch* go;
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
        const auto b = static_cast<std::uint8_t>(*q);                                              \
        if (b >= 0x80 || (w = (go = &pl.fast[b])->word) == 0) goto slow;                           \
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
    if (s.go == nullptr) NEXT_FIELD();  // read already
    go = s.go;
    w = go->word;
    to = base + offset_of_word(w);
    if (!(w & kMemberBit)) goto* kCode[w & 0xFF];
}
member:
    // A oneof member's field: its case set (a message member's old message
    // dropped when no member was active), or the group switched from
    // another member to this one.
    if (const std::uint32_t c = load32(base + go->case_offset); c != go->case_value) {
        if (c == 0) {
            store(base + go->case_offset, go->case_value);
            if (op_of_word(w) == Op::Message) {
                if (void*& m = reinterpret_cast<OptionalMessageStorage*>(to)->ptr; m != nullptr) [[unlikely]] {
                    pl.entries[place_of_word(w)].ops->destroy(m);
                    m = nullptr;
                }
            }
        } else {
            to = static_cast<char*>(choose_member(msg, *pl.t, *pl.entries[place_of_word(w)].f, blocks));
        }
    }
    goto* kCode[w & 0xFF];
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
        q = fields<true>(q, q + n, ops.list_append(to), *en->sub, depth);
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
    op_string_map:
        q = string_map_entry(q, e, reinterpret_cast<StringMap*>(to), pl.entries[place_of_word(w)], at, depth);
        if (q == nullptr) return nullptr;
        NEXT_FIELD();
op_other:  // not reached: taken by `resolve`
done:
    if constexpr (!kEntry) {
        if (maps) settle_maps(msg, pl);
    }
    return q;
#undef NEXT_FIELD
}

const char* Decoder::string_map_entry(const char* q, const char* const e, StringMap* map, const Entry& en,
                                      const char* at, std::uint32_t depth) {
    // Staged for the end of the message, read in place (a failed read
    // fails the whole message, staged entries and all).
    std::uint64_t n;
    if (!varint_in(q, e, n)) return nullptr;
    if (n > static_cast<std::uint64_t>(e - q)) {
        fail(text::kEnd);
        return nullptr;
    }
    if (!charge_memory(sizeof(StringMap::value_type))) return nullptr;
    StagedMap* s = nullptr;
    for (StagedMap& c : *staged)
        if (c.map == map) s = &c;
    if (s == nullptr) {
        s = &staged->emplace_back(StagedMap{map, {}});
        s->entries.reserve(expected_count(en.number, kLen, sizeof(StringMap::value_type), at, e));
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
    return q;
}

bool Decoder::message(void* msg, const Plan& pl, std::uint32_t depth) {
    if (!pl.string_maps) {
        const char* r = fields<false>(p, end, msg, pl, depth);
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
        const char* r = fields<false>(p, end, msg, pl, depth);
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
            s.map->assign_entries(std::move(s.entries));
        }
    }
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

template const char* Decoder::fields<false>(const char*, const char*, void*, const Plan&, std::uint32_t);
template const char* Decoder::fields<true>(const char*, const char*, void*, const Plan&, std::uint32_t);

}  // namespace detail

using namespace detail;

bool merge(std::string_view in, void* msg, const MessageTable& t, const Dialect& d, std::string& error) {
    const Budgets budgets{d.unknown_fields, d.element_memory != 0 ? d.element_memory : ~std::uint64_t{0}};
    // The nested messages' blocks, and their lists' room, come from this
    // thread's cache, named once.
    const CacheClaim claim;
    Decoder dec{in.data(), in.data() + in.size(), d, budgets, error};
    return dec.message(msg, plan_of(t), d.depth);
}

}  // namespace common::wire
