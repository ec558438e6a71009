// Out-of-line parts of the model's field containers.
#include "common/model/types.hpp"

#include "common/model/block_cache.hpp"
#include "common/sync/fork.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <stdexcept>
#include <cstring>
#include <string_view>

namespace common::model {

constinit thread_local BlockCache thread_blocks{};
constinit NamedCache named_blocks;

namespace {

// A child of fork runs the forking thread alone: a name another thread of
// the parent held is given back (a thread of the child could otherwise
// start with that thread's pointer and take the name as its own).
[[maybe_unused]] const bool name_given_back_in_child = [] {
    common::sync::at_fork({nullptr, nullptr, [] { named_blocks.thread.store(nullptr, std::memory_order_relaxed); }});
    return true;
}();

// How many blocks of each size a thread keeps.
constexpr auto kKeepCount = [] {
    std::array<std::uint32_t, kBlockClasses> n{};
    for (std::size_t c = 0; c < kBlockClasses; ++c)
        n[c] = static_cast<std::uint32_t>(kBlockKeepBytes / ((c + 1) * kBlockGrain));
    return n;
}();

struct CacheKeeper {
    ~CacheKeeper() {
        BlockCache& k = thread_blocks;
        k.bytes_room = 0;
        for (std::size_t c = 0; c < kBlockClasses; ++c) {
            k.room[c] = 0;
            while (FreeBlock* b = k.head[c]) {
                k.head[c] = b->next;
                ::operator delete(b);
            }
        }
    }
};

}  // namespace

void* message_alloc_slow(BlockCache&, std::size_t n) {
    const std::size_t c = block_class(n);
    return ::operator new(c < kBlockClasses ? (c + 1) * kBlockGrain : n);
}

void message_free_slow(BlockCache& k, void* p, std::size_t n) noexcept {
    const std::size_t c = block_class(n);
    if (c < kBlockClasses && !k.armed) {
        // The thread's first block kept: the keeper is made and the rooms set.
        k.armed = true;
        thread_local CacheKeeper keeper;
        (void)keeper;
        k.bytes_room = kBlockKeepTotal;
        for (std::size_t i = 0; i < kBlockClasses; ++i) k.room[i] = kKeepCount[i];
        give_block(k, p, n);
        return;
    }
    ::operator delete(p);
}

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

namespace {

// A key's first eight bytes as one number, zero-padded, most significant
// first: numbers compare as the bytes do, and only keys with equal numbers
// need comparing byte by byte.
inline std::uint64_t key_prefix(const std::string& k) {
    if constexpr (std::endian::native == std::endian::little) {
        if (k.size() >= 8) {
            std::uint64_t x;
            std::memcpy(&x, k.data(), 8);  // one load
            return __builtin_bswap64(x);
        }
    }
    // Byte by byte in a register (a copy of a few bytes into a word on the
    // stack would make its load wait for the stores).
    std::uint64_t prefix = 0;
    const std::size_t m = std::min<std::size_t>(k.size(), 8);
    for (std::size_t j = 0; j < m; ++j) prefix |= std::uint64_t{static_cast<unsigned char>(k[j])} << (56 - 8 * j);
    return prefix;
}

// Whether the keys of e[0, n) ascend strictly (the usual case: nothing to
// sort or drop).
bool ascending(const StringMap::value_type* e, std::size_t n) {
    std::uint64_t last = n != 0 ? key_prefix(e[0].first) : 0;
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t prefix = key_prefix(e[i].first);
        if (last > prefix || (last == prefix && !(e[i - 1].first < e[i].first))) return false;
        last = prefix;
    }
    return true;
}

// Moves e[0, n) into `out` ordered by key, of a run of equal keys the last
// one read; each entry moves once.
void sorted_into(StringMap::value_type* e, std::size_t n, std::vector<StringMap::value_type>& out) {
    struct Place {
        std::uint64_t prefix;
        std::size_t index;
    };
    // A short map's places on the stack.
    Place local[128];
    std::vector<Place> heap;
    Place* order = local;
    if (n > std::size(local)) {
        heap.resize(n);
        order = heap.data();
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = Place{key_prefix(e[i].first), i};
    std::sort(order, order + n, [&](const Place& a, const Place& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = std::string_view(e[a.index].first).compare(e[b.index].first);
        return c != 0 ? c < 0 : a.index < b.index;
    });
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k + 1 < n && order[k].prefix == order[k + 1].prefix && e[order[k].index].first == e[order[k + 1].index].first)
            continue;
        out.push_back(std::move(e[order[k].index]));
    }
}

}  // namespace

void StringMap::assign_entries(value_type* entries, size_type n) {
    std::vector<value_type> fresh;
    if (ascending(entries, n)) {
        fresh.reserve(n);
        for (size_type i = 0; i < n; ++i) fresh.push_back(std::move(entries[i]));
    } else {
        sorted_into(entries, n, fresh);
    }
    entries_.swap(fresh);
}

void StringMap::assign_entries(std::vector<value_type>&& entries) {
    std::vector<value_type> own = std::move(entries);
    if (ascending(own.data(), own.size()) && own.capacity() - own.size() <= own.size() / 4) {
        entries_.swap(own);  // taken as it is (room for about its entries)
        return;
    }
    std::vector<value_type> fresh;
    if (ascending(own.data(), own.size())) {
        fresh.reserve(own.size());
        for (auto& e : own) fresh.push_back(std::move(e));
    } else {
        sorted_into(own.data(), own.size(), fresh);
    }
    entries_.swap(fresh);
}

}  // namespace common::model
