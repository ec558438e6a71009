// Type-erased operations of one message type, instantiated by generated
// sources only (not by generated headers), to keep templates out of widely
// included code.
#pragma once

#include <vector>

#include "common/model/table.hpp"
#include "common/model/types.hpp"

namespace common::model {

template <class M>
struct MessageOpsOf {
    static const void* default_instance() { return &common::model::default_instance<M>(); }
    static void* create() { return new M(); }
    static void destroy(void* p) { delete static_cast<M*>(p); }
    static void assign(void* dst, const void* src) { *static_cast<M*>(dst) = *static_cast<const M*>(src); }
    static std::size_t list_size(const void* l) { return static_cast<const std::vector<M>*>(l)->size(); }
    static const void* list_at(const void* l, std::size_t i) {
        return &(*static_cast<const std::vector<M>*>(l))[i];
    }
    static void* list_append(void* l) { return &static_cast<std::vector<M>*>(l)->emplace_back(); }
    static void list_clear(void* l) { static_cast<std::vector<M>*>(l)->clear(); }
    static constexpr MessageOps ops{&default_instance, &create, &destroy, &assign,
                                    &list_size,        &list_at, &list_append, &list_clear};
};

}  // namespace common::model
