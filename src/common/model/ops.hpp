// Type-erased operations of one message type, instantiated by generated
// sources only (not by generated headers), to keep templates out of widely
// included code.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/model/block_cache.hpp"
#include "common/model/table.hpp"
#include "common/model/types.hpp"

namespace common::model {

template <class M>
struct MessageOpsOf {
    using List = ListOf<M>;
    static const void* default_instance() { return &common::model::default_instance<M>(); }
    // Default-initialised: every member has its initializer, and no padding
    // is zeroed first.
    static void* create() { return new M; }
    static void* create_in(BlockCache& cache) {
        if constexpr (BlockCached<M>) {
            return ::new (take_block(cache, sizeof(M))) M;  // freed by M's operator delete
        } else {
            return new M;
        }
    }
    static void destroy(void* p) { delete static_cast<M*>(p); }
    static void assign(void* dst, const void* src) { *static_cast<M*>(dst) = *static_cast<const M*>(src); }
    static std::size_t list_size(const void* l) { return static_cast<const List*>(l)->size(); }
    static const void* list_at(const void* l, std::size_t i) {
        return &(*static_cast<const List*>(l))[i];
    }
    static void* list_append(void* l) { return &static_cast<List*>(l)->emplace_back(); }
    static void list_clear(void* l) { static_cast<List*>(l)->clear(); }
    static void list_reserve(void* l, std::size_t n) { static_cast<List*>(l)->reserve(n); }
    static void dedupe_entries(void* l) {
        if constexpr (requires(M m) { m.key; }) {
            auto& v = *static_cast<List*>(l);
            if (v.size() > 8 && !repeats_key(v)) return;  // the usual case
            // Of entries with equal keys the last stays, at the place of the
            // first; short lists are compared pairwise, long ones hashed.
            std::size_t kept = 0;
            if (v.size() <= 32) {
                for (std::size_t i = 0; i < v.size(); ++i) {
                    std::size_t j = 0;
                    while (j < kept && !(v[j].key == v[i].key)) ++j;
                    if (j != i) v[j] = std::move(v[i]);
                    if (j == kept) ++kept;
                }
            } else {
                using Key = std::remove_cvref_t<decltype(v[0].key)>;
                std::unordered_map<Key, std::size_t> first;
                first.reserve(v.size());
                for (std::size_t i = 0; i < v.size(); ++i) {
                    auto [it, fresh] = first.try_emplace(v[i].key, kept);
                    if (it->second != i) v[it->second] = std::move(v[i]);
                    if (fresh) ++kept;
                }
            }
            v.resize(kept);
        }
    }
    // A cheap hash of a map key (a collision costs one comparison), whose
    // top bits pick the slot: a short string by its length and its bytes
    // as two numbers, each multiplied once (a multiply carries every bit of
    // a number into the top ones).
    static std::uint64_t key_hash(const std::string& k) {
        const std::size_t n = k.size();
        if (n > 16) return std::hash<std::string>{}(k) * 0x9E3779B97F4A7C15u;  // every byte counts
        // Words loaded whole (a copy of a length only known when running is
        // a call): from 8 bytes up the first and the last eight, which
        // overlap below 16; a shorter key byte by byte in a register.
        std::uint64_t a = 0, b = 0;
        if (n >= 8) {
            std::memcpy(&a, k.data(), 8);
            std::memcpy(&b, k.data() + n - 8, 8);
        } else {
            for (std::size_t j = 0; j < n; ++j) a |= std::uint64_t{static_cast<unsigned char>(k[j])} << (8 * j);
        }
        return (a ^ n) * 0x9E3779B97F4A7C15u ^ b * 0xC2B2AE3D27D4EB4Fu;
    }
    template <class K>
    static std::uint64_t key_hash(const K& k) {
        return static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15u;
    }
    // Whether two entries of a map's list have equal keys: their keys
    // hashed into an open-addressed table of places (at least twice as
    // many slots as entries).
    static bool repeats_key(const List& v) {
        const std::size_t slots_count = std::bit_ceil(v.size() * 2);
        const int shift = 64 - std::countr_zero(slots_count);
        const std::size_t mask = slots_count - 1;
        // Entry place + 1 per slot (0: free); a short list's table on the
        // stack.
        std::uint32_t local[1024];
        std::vector<std::uint32_t> heap;
        std::uint32_t* slots = local;
        if (slots_count > std::size(local)) {
            heap.resize(slots_count);
            slots = heap.data();
        } else {
            std::fill_n(local, slots_count, 0u);
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            std::size_t s = static_cast<std::size_t>(key_hash(v[i].key) >> shift);
            for (; slots[s] != 0; s = (s + 1) & mask)
                if (v[slots[s] - 1].key == v[i].key) return true;
            slots[s] = static_cast<std::uint32_t>(i + 1);
        }
        return false;
    }
    static constexpr MessageOps ops{&default_instance, &create,     &destroy,        &assign,  &list_size,
                                    &list_at,          &list_append, &list_clear,    &dedupe_entries, sizeof(M),
                                    &list_reserve,     &create_in};
};

}  // namespace common::model
