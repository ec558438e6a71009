// Out-of-line parts of the model's field containers.
#include "common/model/types.hpp"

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

namespace {

// One list per size in steps of 8 bytes (a message's size is a multiple of
// its pointers' alignment): every block of a list has the same size, so a
// block freed here that was made elsewhere for the same type fits whatever
// takes it next.
constexpr std::size_t kGrain = 8;
constexpr std::size_t kClasses = 64;  // blocks of 8, 16, ..., 512 bytes
constexpr std::size_t kKeepBytes = 1u << 20;  // per size
constexpr std::size_t kKeepTotal = 2u << 20;     // per thread, all sizes

// How many blocks of each size a thread keeps.
constexpr auto kKeepCount = [] {
    std::array<std::uint32_t, kClasses> n{};
    for (std::size_t c = 0; c < kClasses; ++c) n[c] = static_cast<std::uint32_t>(kKeepBytes / ((c + 1) * kGrain));
    return n;
}();

struct FreeBlock {
    FreeBlock* next;
};

}  // namespace

// A thread's kept blocks, one list per size (plain data: reached without
// a guard), and how many more it may keep: per size and in all. Both rooms
// are zero until the thread keeps its first block, when a keeper is made
// that hands the blocks back to the heap as the thread ends (and zeroes the
// rooms again, so that later frees go straight to the heap).
struct BlockCache {
    FreeBlock* head[kClasses];
    std::uint32_t room[kClasses];  // blocks of the size it may still keep
    std::size_t bytes_room;        // bytes it may still keep, all sizes
    bool armed;                    // the keeper is made (set once)
};

namespace {

thread_local BlockCache cache;

struct CacheKeeper {
    ~CacheKeeper() {
        BlockCache& k = cache;
        k.bytes_room = 0;
        for (std::size_t c = 0; c < kClasses; ++c) {
            k.room[c] = 0;
            while (FreeBlock* b = k.head[c]) {
                k.head[c] = b->next;
                ::operator delete(b);
            }
        }
    }
};

inline void keep(BlockCache& k, std::size_t c, void* p) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = k.head[c];
    k.head[c] = b;
    --k.room[c];
    k.bytes_room -= (c + 1) * kGrain;
}

// A block the cache has no room for: the thread's first (the keeper is made
// and the rooms set, then it is kept), or one past a limit, or one freed
// while the thread ends (to the heap).
[[gnu::noinline]] void free_slow(BlockCache& k, std::size_t c, void* p) noexcept {
    if (!k.armed) {
        k.armed = true;
        thread_local CacheKeeper keeper;
        (void)keeper;
        k.bytes_room = kKeepTotal;
        for (std::size_t i = 0; i < kClasses; ++i) k.room[i] = kKeepCount[i];
        keep(k, c, p);
        return;
    }
    ::operator delete(p);
}

}  // namespace

BlockCache& thread_block_cache() noexcept { return cache; }

void* message_alloc(std::size_t n) { return message_alloc(cache, n); }

void* message_alloc(BlockCache& k, std::size_t n) {
    const std::size_t c = (n + kGrain - 1) / kGrain - 1;
    if (c < kClasses) {
        if (FreeBlock* b = k.head[c]) {
            k.head[c] = b->next;
            ++k.room[c];
            k.bytes_room += (c + 1) * kGrain;
            return b;
        }
        return ::operator new((c + 1) * kGrain);
    }
    return ::operator new(n);
}

void message_free(void* p, std::size_t n) noexcept {
    if (p == nullptr) return;
    const std::size_t c = (n + kGrain - 1) / kGrain - 1;
    if (c >= kClasses) {
        ::operator delete(p);
        return;
    }
    BlockCache& k = cache;
    if (k.room[c] != 0 && k.bytes_room >= (c + 1) * kGrain) [[likely]] {
        keep(k, c, p);
        return;
    }
    free_slow(k, c, p);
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
    const std::size_t m = std::min<std::size_t>(k.size(), 8);
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t x = 0;
        std::memcpy(&x, k.data(), m);
        return __builtin_bswap64(x);
    } else {
        std::uint64_t prefix = 0;
        for (std::size_t j = 0; j < m; ++j) prefix |= std::uint64_t{static_cast<unsigned char>(k[j])} << (56 - 8 * j);
        return prefix;
    }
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
