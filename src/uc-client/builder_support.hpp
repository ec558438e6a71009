// What the generated request builders and per-service clients build on: the
// operation pipeline, the paging streams and the map setters' helper.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/model/types.hpp"
#include "uc-client/error.hpp"
#include "uc-client/paging.hpp"
#include "uc-client/pipeline.hpp"

namespace uc_client::detail {

// A new map from any collection of key/value pairs whose parts convert to
// strings; a key given twice keeps its later value.
template <class Pairs>
common::model::StringMap make_map(const Pairs& pairs) {
    std::vector<common::model::StringMap::value_type> entries;
    for (const auto& [key, value] : pairs) entries.emplace_back(std::string(key), std::string(value));
    common::model::StringMap map;
    map.assign_entries(entries.data(), entries.size());
    return map;
}

inline common::model::StringMap make_map(common::model::StringMap map) { return map; }

}  // namespace uc_client::detail
