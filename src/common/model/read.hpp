// JSON reading of generated messages: the text core's record engine
// (common/json/record.hpp) walking each message's MessageTable.
//
//   auto r = common::model::from_json<tables::v1::Table>(body);
//   if (!r) ... r.error().text() ...
#pragma once

#include <string_view>

#include "common/json/record.hpp"
#include "common/json/split.hpp"
#include "common/model/table.hpp"

namespace common::model {

// One whole reply body: one record of M, then only whitespace.
template <class M>
common::json::Result<M> from_json(std::string_view body) {
    return common::json::from_slice<M>(body, message_table(static_cast<const M*>(nullptr)));
}

// The same, reading a long list on several threads at once (same result
// and errors; see common/json/split.hpp).
template <class M>
common::json::Result<M> from_json(std::string_view body, const common::json::ParallelFor& parallel) {
    return common::json::from_slice_parallel<M>(body, message_table(static_cast<const M*>(nullptr)),
                                                parallel);
}

// The field slot that a decoded key names (field_count: ignore).
inline std::size_t field_for_key(const MessageTable& t, std::string_view key) {
    return common::json::field_for_key(t, key);
}

}  // namespace common::model
