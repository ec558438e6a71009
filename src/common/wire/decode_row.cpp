// The decoder's row-by-row path: the fields the field loop hands over
// (packed runs, explicit presence, wire types other than the row's own,
// maps read one entry at a time), oneof selection, unknown fields with
// their budget, and the error texts that carry numbers.
#include <optional>
#include <string>
#include <vector>

#include "common/model/engine.hpp"
#include "common/model/scalar.hpp"
#include "common/wire/codec.hpp"
#include "common/wire/decoder.hpp"

namespace common::wire::detail {

// Replaces any earlier error text, then copies `text` and puts the next number in each "{}". Once
// the numbers run out, a further "{}" is copied as it stands: "{} of {}" with the single number 3
// gives "3 of {}". It returns false in every case, so a caller can write `return fail(...)`.
bool Decoder::fail(std::string_view text, std::initializer_list<std::uint64_t> numbers) {
    error.clear();
    auto it = numbers.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && it != numbers.end()) {
            error += std::to_string(*it++);
            // Steps over the closing brace; the loop's own increment steps over the opening one.
            ++i;
        } else {
            error += text[i];
        }
    }
    return false;
}

// Skips (or, with `keep`, keeps) one field whose tag is read. `charge`:
// whether it costs a unit of the unknown-field budget.
bool Decoder::unknown(std::uint32_t number, std::uint32_t wire, std::uint32_t depth, UnknownFieldList* keep,
             bool charge) {
    // The charge comes before the value is read, and the recursion below passes `charge` on. A
    // group holding two varints thus costs three units: one for itself and one for each field
    // inside. Its end tag costs nothing.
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
            // `length` has checked that `v` bytes remain before `end`, so both the copy and the
            // step past them stay inside the current message.
            if (!length(v, false)) return false;
            if (keep)
                keep->push_back(UnknownField{number, UnknownField::Kind::LengthDelimited, 0,
                                             std::string(p, static_cast<std::size_t>(v)), {}});
            p += v;
            return true;
        }
        case kStartGroup: {
            // Groups recurse, so each level uses up one of `depth`. With depth 1 a group is read,
            // but a group inside it arrives here with 0 and fails.
            if (depth == 0) return fail(text::kRecursion);
            UnknownFieldList inner;
            for (;;) {
                if (p == end) return fail(text::kEnd);
                std::uint32_t n = 0, wt = 0;
                if (!tag(n, wt)) return false;
                if (wt == kEndGroup) {
                    // The end tag must carry the number of the group it closes; any other number
                    // is an error, not the end of an outer group.
                    if (n != number) return fail(text::kEndGroup, {n});
                    break;
                }
                // When nothing is kept, nullptr goes down as well, so the inner fields are parsed
                // and checked without being stored.
                if (!unknown(n, wt, depth - 1, keep ? &inner : nullptr, charge)) return false;
            }
            if (keep) keep->push_back(UnknownField{number, UnknownField::Kind::Group, 0, {}, std::move(inner)});
            return true;
        }
        default: return fail(text::kWireType, {wire});  // an end-group tag outside a group
    }
}

// A packed run of numbers appended to `v` (its tag read): the run's
// length, then the elements, charged to the element memory budget as
// one element at a time would be (a bad element before the budget ends
// fails as that element, else the budget fails).
template <class T>
bool Decoder::packed(std::vector<T>& v, FieldType type, std::uint32_t expected) {
    std::uint64_t n;
    if (!length(n, false)) return false;
    const char* stop = p + n;
    // The number of elements the budget can still pay for, at their size in memory and not on the
    // wire: 10 bytes left and a 4-byte T give room for 2.
    const std::uint64_t room = budgets.memory / sizeof(T);
    std::uint64_t taken = 0;
    if (expected == kVarint) {
        // A varint's last byte is the one with its top bit clear, so counting those bytes counts
        // the elements without decoding them. For 96 01 05 (hex) the count is 2: 96 01 is 150 and
        // 05 is 5.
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
            // The read position is held in `r`, and `p` moves only once the whole run is read.
            // `stop` bounds each read, so an element cut short by the run's end fails even if the
            // message has more bytes.
            const char* r = p;
            while (r < stop) {
                std::uint64_t bits;
                if (static_cast<std::uint8_t>(*r) < 0x80) {
                    bits = static_cast<std::uint8_t>(*r++);
                } else {
                    const char* overlong = nullptr;
                    const char* next = varint_at(r, stop, bits, overlong);
                    if (next == nullptr) {
                        // Drops the filler elements that `resize` made beyond those decoded, so
                        // the vector holds no values that were not in the input.
                        v.resize(at + static_cast<std::size_t>(taken));
                        return fail(overlong == nullptr ? text::kEnd : text::kVarint);
                    }
                    r = next;
                }
                // Tested after the element is decoded and before it is stored. With room for 2, a
                // malformed third element is reported as malformed, while a good one reports the
                // element limit. The test also keeps `out[taken]` within the resized part.
                if (taken == room) {
                    v.resize(at + static_cast<std::size_t>(taken));
                    return fail(text::kElementLimit);
                }
                out[taken++] = from_bits<T>(type, bits);
            }
            v.resize(at + static_cast<std::size_t>(taken));
            p = stop;
            budgets.memory -= taken * sizeof(T);
            return true;
        }
        // std::vector<bool> packs its bits and offers no array of bool to write through, so these
        // elements are pushed one at a time.
        v.reserve(v.size() + static_cast<std::size_t>(std::min(count, room)));
        const char* outer = end;
        // `varint_body` reads up to `end`, so `end` is narrowed to the run; otherwise a cut-off
        // last element would take its remaining bytes from the next field. It is put back once the
        // run is read.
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
        // Elements that are both present in full and affordable. For n = 10 and width 4, `count`
        // is 2 and 2 bytes are left over; if both fit the budget, `p` stops 2 short of `stop` and
        // the run fails below with kEnd.
        const std::uint64_t whole = std::min(count, room);
        const std::size_t at = v.size();
        if constexpr (std::is_same_v<T, bool>) {
            return false;  // not reached: bools are varints
        } else if constexpr (std::endian::native == std::endian::little) {
            // The input's byte order is the machine's own here, so the run is copied as one block.
            // This relies on T being exactly `width` bytes wide.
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
        // The budget is tested before the leftover bytes, because a partial element comes after
        // all the whole ones: the limit is what reading one by one would meet first.
        if (whole < count) return fail(text::kElementLimit);
        if (p != stop) return fail(text::kEnd);
    }
    budgets.memory -= taken * sizeof(T);
    return true;
}

// Makes `f` its group's active member and returns its storage, fresh (see
// select_member). A group with no active member holds only defaults, so
// there is nothing to clear but a message left behind.
void* choose_member(void* msg, const MessageTable& t, const FieldInfo& f, BlockCache& blocks) {
    const OneofInfo& o = t.oneofs[f.oneof];
    char* case_at = static_cast<char*>(msg) + o.case_offset;
    std::uint32_t c;
    std::memcpy(&c, case_at, sizeof c);
    // The index comes from pointer subtraction, so `f` must be an element of `t.fields` itself and
    // not a copy.
    const auto index = static_cast<std::uint32_t>(&f - t.fields);
    if (c != 0) return select_member(msg, t, index);
    // The stored case is the member's place in its group counted from 1, leaving 0 to mean that
    // none is set. With `first_field` 4, the field at index 6 is stored as 3.
    c = index - o.first_field + 1;
    std::memcpy(case_at, &c, sizeof c);
    void* p = field_ptr(msg, f);
    if (f.type == FieldType::Message) {
        auto* h = static_cast<OptionalMessageStorage*>(p);
        // A message left behind may still hold old fields. It is replaced, so that the new value
        // is not read on top of them.
        if (h->ptr != nullptr) f.message->ops->destroy(h->ptr);
        h->ptr = f.message->ops->create_in(blocks);
    }
    return p;
}

// Reads one entry, its tag already read, in one of two ways. String maps are staged in `staged`,
// which must be set by then; other maps are lists of entry messages, appended in input order and
// read by `fields<true>`.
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
        // Finds the staging list by the map's address, so entries of one map share a list even
        // when other fields come between them.
        for (StagedMap& c : *staged)
            if (c.map == map) s = &c;
        if (s == nullptr) {
            s = &staged->emplace_back(StagedMap{map, {}});
            s->entries.reserve(expected_count(f.number, kLen, sizeof(StringMap::value_type)));
        }
        // Read in place (a failed read fails the whole message, staged
        // entries and all).
        auto& [key, value] = s->entries.emplace_back();
        // Confines the reads below to this entry. A key or value that is absent stays an empty
        // string, and one that appears twice keeps the later bytes.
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
    // Charged before the reservation, which `expected_count` caps at what is left plus one, the
    // one being this entry. With 96 bytes left and entries of 32, the charge leaves 64 and the cap
    // is 64 / 32 + 1 = 3, just what the budget allowed.
    if (!charge_memory(ops.size)) return false;
    if (ops.list_size(storage) == 0) ops.list_reserve(storage, expected_count(f.number, kLen, ops.size));
    void* e = ops.list_append(storage);
    // `depth` is passed on unreduced, so the entry itself does not use up a nesting level, unlike
    // a message read through `nested`.
    const char* r = fields<true>(p, entry_end, e, *me.sub, depth);
    if (r == nullptr) return false;
    p = r;
    return true;
}

// Reads one occurrence of a known field, its tag already read, into its storage in `msg`. The wire
// type is checked before anything is changed, so a mismatch leaves the field, and any active oneof
// member, as it was.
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
        // Selection is skipped when the member is already active, so a second occurrence reads its
        // fields into the same message and earlier ones remain unless overwritten.
        if (f.presence == Presence::Member && !active(msg, t, f)) {
            // A new member replaces the group's value (made fresh by the selection).
            holder = static_cast<OptionalMessageStorage*>(
                choose_member(msg, t, f, blocks));
        }
        if (holder->ptr == nullptr) holder->ptr = mt.ops->create_in(blocks);
        return nested(holder->ptr, *e.sub, depth);
    }
    // A repeated number is accepted in both forms, packed or one element per tag, and the two may
    // be mixed in one message since each appends.
    const bool packable = f.card == Cardinality::Repeated && expected != kLen;
    if (wire != expected && !(packable && wire == kLen)) return fail(text::kMismatch, {f.number, expected, wire});
    if (f.presence == Presence::Member && !active(msg, t, f)) {
        p_field = choose_member(msg, t, f, blocks);
    }
    if (f.type == FieldType::Enum) {
        if (f.card == Cardinality::Repeated) {
            auto& v = *static_cast<std::vector<std::int32_t>*>(p_field);
            std::uint64_t bits;
            // The packed run does its own charging; the single element below pays for itself.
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
        // The UTF-8 check is asked for by type String alone; other types stored as std::string
        // take their bytes as they come.
        const bool utf8 = f.type == FieldType::String;
        if constexpr (std::is_same_v<T, std::string>) {
            if (f.card == Cardinality::Repeated) {
                auto& v = *static_cast<std::vector<std::string>*>(p_field);
                if (v.empty()) v.reserve(expected_count(f.number, kLen, sizeof(std::string)));
                std::string s;
                // Read into a local first, so a string that is malformed or over the budget never
                // becomes an element of the list.
                if (!string_value(s, utf8) || !charge_memory(sizeof(std::string))) return false;
                v.push_back(std::move(s));
                return true;
            }
            if (f.presence == Presence::Explicit) {
                auto& o = *static_cast<std::optional<std::string>*>(p_field);
                // The optional is filled even when the string on the wire is empty, which keeps
                // "present but empty" apart from "absent".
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
                // Read before charging, the same order as in `packed`, so a malformed element is
                // reported as such even when the budget is spent.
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

}  // namespace common::wire::detail
