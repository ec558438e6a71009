// Out-of-line parts of the model's field containers.
#include "common/model/types.hpp"

#include <algorithm>
#include <stdexcept>

namespace common::model {

std::string& StringMap::at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("StringMap::at: no such key");
    return it->second;
}

const std::string& StringMap::at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("StringMap::at: no such key");
    return it->second;
}

void StringMap::assign_entries(value_type* entries, size_type n) {
    auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    bool ordered = true;  // strictly ascending keys: nothing to sort or drop
    for (size_type i = 1; i < n && ordered; ++i) ordered = entries[i - 1].first < entries[i].first;
    if (!ordered) std::stable_sort(entries, entries + n, less);
    size_type unique = n;
    if (!ordered) {
        unique = 0;
        for (size_type i = 0; i < n; ++i)
            if (i + 1 == n || entries[i].first != entries[i + 1].first) ++unique;
    }
    std::vector<value_type> fresh;
    fresh.reserve(unique);
    for (size_type i = 0; i < n; ++i) {
        // Of a run of equal keys the last one read wins (the sort is stable).
        if (!ordered && i + 1 < n && entries[i].first == entries[i + 1].first) continue;
        fresh.push_back(std::move(entries[i]));
    }
    entries_.swap(fresh);
}

}  // namespace common::model
