// The codec's plans: made once per table from its rows, kept for the
// process (see plan.hpp), and the two dialects.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/sync/fork_mutex.hpp"
#include "common/wire/plan.hpp"

namespace common::wire {

const Dialect kFileServiceDialect{100, 1'000'000, 0, false};
const Dialect kSchedulerDialect{100, 1'000'000, 32u << 20, true};

namespace detail {

namespace {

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
            e.go.case_offset = o.case_offset;
            e.go.case_value = static_cast<std::uint32_t>(&f - t.fields) - o.first_field + 1;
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
            pl->by_case[pl->entries[k].go.case_value - 1] = static_cast<std::uint16_t>(k);
    }
    for (std::uint32_t k = 0; k < t.field_count; ++k) {
        Entry& e = pl->entries[k];
        if (e.number < pl->index_size) pl->index[e.number] = static_cast<std::uint16_t>(k + 1);
        if (e.op != Op::Other) {
            e.go.word = static_cast<std::uint64_t>(e.op) | (e.member ? kMemberBit : 0) | std::uint64_t{k} << 16 |
                        std::uint64_t{e.offset} << 32;
            if (e.number < 16) pl->fast[(e.number << 3) | e.wire] = e.go;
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

}  // namespace

const Plan& plan_of(const MessageTable& t) {
    thread_local const MessageTable* last_table = nullptr;
    thread_local const Plan* last_plan = nullptr;
    if (last_table == &t) return *last_plan;
    // The plans made so far, read and replaced under the lock. New plans are
    // made in a copy that replaces the map once they are whole: a child
    // forked while another thread was making some finds the map as it was.
    static common::sync::ForkMutex mu;
    static PlanMap* plans = nullptr;
    const Plan* pl = nullptr;
    {
        std::lock_guard<common::sync::ForkMutex> lock(mu);
        if (plans != nullptr) {
            if (auto it = plans->find(&t); it != plans->end()) pl = it->second;
        }
        if (pl == nullptr) {
            auto* grown = plans != nullptr ? new PlanMap(*plans) : new PlanMap();
            pl = build_plan(t, *grown);
            std::swap(plans, grown);
            delete grown;
        }
    }
    last_table = &t;
    last_plan = pl;
    return *pl;
}

}  // namespace detail
}  // namespace common::wire
