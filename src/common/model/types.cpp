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
    bool ordered = true;  // strictly ascending keys: nothing to sort or drop
    for (size_type i = 1; i < n && ordered; ++i) ordered = entries[i - 1].first < entries[i].first;
    std::vector<value_type> fresh;
    if (ordered) {
        fresh.reserve(n);
        for (size_type i = 0; i < n; ++i) fresh.push_back(std::move(entries[i]));
        entries_.swap(fresh);
        return;
    }
    // Places ordered by key (stable: of a run of equal keys the last one
    // read wins); each entry moves once.
    std::vector<size_type> order(n);
    for (size_type i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_type a, size_type b) {
        return std::string_view(entries[a].first) < std::string_view(entries[b].first);
    });
    fresh.reserve(n);
    for (size_type k = 0; k < n; ++k) {
        if (k + 1 < n && entries[order[k]].first == entries[order[k + 1]].first) continue;
        fresh.push_back(std::move(entries[order[k]]));
    }
    entries_.swap(fresh);
}

}  // namespace common::model
