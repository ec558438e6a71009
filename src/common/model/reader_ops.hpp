// The record engine's callbacks (common::json::FieldOps) for the model's own
// holders: open enums, optional enums, nested messages, oneof members.
// Instantiated by generated sources only.
#pragma once

#include <cstddef>
#include <string>

#include "common/json/record.hpp"
#include "common/model/engine.hpp"
#include "common/model/table.hpp"
#include "common/model/types.hpp"

namespace common::model {

inline constexpr common::json::FieldOps kOpenEnumOps{
    nullptr, nullptr, nullptr,
    [](void* s, std::int32_t n) { static_cast<OpenEnumStorage*>(s)->number = n; },
    [](void* s) { static_cast<OpenEnumStorage*>(s)->number = 0; }};

inline constexpr common::json::FieldOps kOptionalEnumOps{
    nullptr, nullptr, nullptr,
    [](void* s, std::int32_t n) { *static_cast<OptionalEnumStorage*>(s) = OptionalEnumStorage{n, true}; },
    [](void* s) { *static_cast<OptionalEnumStorage*>(s) = OptionalEnumStorage{}; }};

template <class M>
struct OptionalMessageOps {
    static void* emplace(void* s) {
        auto* o = static_cast<OptionalMessage<M>*>(s);
        o->clear();
        return &o->mut();
    }
    static void clear(void* s) { static_cast<OptionalMessage<M>*>(s)->clear(); }
    static constexpr common::json::FieldOps ops{&emplace, nullptr, nullptr, nullptr, &clear};
};

// A oneof member: the storage handed to the engine is the member's own;
// `emplace` makes field `Index` of table `T` the group's member and returns
// its value (the nested message, or the std::string).
template <const MessageTable* T, std::uint32_t Index>
struct OneofMemberOps {
    static void* record_of(void* storage) { return static_cast<char*>(storage) - T->fields[Index].offset; }
    static void* emplace(void* storage) {
        void* member = select_member(record_of(storage), *T, Index);
        if (T->fields[Index].type == FieldType::Message) return static_cast<OptionalMessageStorage*>(member)->ptr;
        return member;
    }
    static void clear(void* storage) { reset_field(record_of(storage), *T, Index); }
    static constexpr common::json::FieldOps ops{&emplace, nullptr, nullptr, nullptr, &clear};
};

}  // namespace common::model
