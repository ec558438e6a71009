// The encoder's output buffer, filled from its end (see encode.cpp).
// Included by the codec's own sources only.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/wire/plan.hpp"

namespace common::wire::detail {

// The encoding is written in one pass from its end: a message's fields in
// reverse number order, a list's elements from the last, and a length after
// (that is, before) the bytes it counts, so no length is needed in advance.
// The bytes grow towards the front of a buffer that is replaced by one twice
// as large when full (the written tail moves to its end).
class Writer {
public:
    Writer() : begin_(inline_), end_(inline_ + sizeof inline_), p_(end_) {}
    ~Writer() {
        // A grown buffer of moderate size is kept for the thread's next encoding.
        const auto cap = static_cast<std::size_t>(end_ - begin_);
        if (heap_ && cap <= kKeep && cap > spare_size()) {
            spare() = std::move(heap_);
            spare_size() = cap;
        }
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::size_t written() const { return static_cast<std::size_t>(end_ - p_); }
    std::string_view data() const { return {p_, written()}; }

    void byte(std::uint8_t b) {
        ensure(1);
        *--p_ = static_cast<char>(b);
    }
    [[gnu::always_inline]] void varint(std::uint64_t v) {
        if (v < 0x80) {
            byte(static_cast<std::uint8_t>(v));
            return;
        }
        ensure(10);
        put_varint(v);
    }
    void tag(std::uint32_t number, std::uint32_t wire) { varint((std::uint64_t{number} << 3) | wire); }
    // The varints bits(n - 1), ..., bits(0), written from the last (so they
    // read in order), room made for a run of them at a time.
    template <class Bits>
    void varints(std::size_t n, Bits&& bits) {
        constexpr std::size_t kRun = 64;
        while (n != 0) {
            const std::size_t run = std::min(n, kRun);
            ensure(10 * run);
            char* p = p_;
            for (std::size_t i = 0; i < run; ++i) p = put_varint_at(p, bits(--n));
            p_ = p;
        }
    }
    // A tag made in advance: its n bytes at the top of `word`.
    void tag_word(std::uint64_t word, std::size_t n) {
        ensure(8);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p_ - 8, &word, 8);  // the room before p_ is free
            p_ -= n;
        } else {
            for (std::size_t i = 0; i < n; ++i) *--p_ = static_cast<char>(word >> (8 * (7 - i)));
        }
    }
    void fixed(std::uint64_t bits, std::size_t n) {
        ensure(8);
        p_ -= n;
        for (std::size_t i = 0; i < n; ++i) p_[i] = static_cast<char>(bits >> (8 * i));
    }
    // A length-delimited value: its bytes and, before them, its length.
    void bytes(std::string_view s) {
        ensure(s.size() + 10);
        p_ -= s.size();
        if (!s.empty()) std::memcpy(p_, s.data(), s.size());
        put_varint(s.size());
    }
    // Raw bytes (already in wire order).
    void raw(const void* data, std::size_t n) {
        ensure(n);
        p_ -= n;
        if (n != 0) std::memcpy(p_, data, n);
    }
    void value(std::uint32_t wire, std::uint64_t bits) {
        if (wire == kVarint) {
            varint(bits);
        } else {
            fixed(bits, wire == kI64 ? 8 : 4);
        }
    }

private:
    void ensure(std::size_t n) {
        if (static_cast<std::size_t>(p_ - begin_) < n) grow(n);
    }
    // Writes a varint before p_ (room for ten bytes is there).
    [[gnu::always_inline]] void put_varint(std::uint64_t v) {
        if (v < 0x80) {
            *--p_ = static_cast<char>(v);
        } else {
            p_ = put_long_varint_at(p_, v);
        }
    }
    [[gnu::noinline]] static char* put_long_varint_at(char* p, std::uint64_t v) { return put_varint_at(p, v); }
    // Writes a varint that ends at `p` (room for ten bytes is before it);
    // returns where it starts.
    [[gnu::always_inline]] static char* put_varint_at(char* p, std::uint64_t v) {
        if (v < 0x80) {
            *--p = static_cast<char>(v);
            return p;
        }
        const std::size_t n = varint_size(v);
        if constexpr (std::endian::native == std::endian::little) {
            // The 7-bit groups spread into bytes at once, the continuation
            // bits set on all but the last, written as one word that ends
            // where the varint does (the bytes before it are free room).
            std::uint64_t x = scatter7(v & ((std::uint64_t{1} << 56) - 1));
            if (n <= 8) {
                x |= 0x8080808080808080u & ((std::uint64_t{1} << (8 * (n - 1))) - 1);
                x <<= 8 * (8 - n);
                std::memcpy(p - 8, &x, 8);
                return p - n;
            }
            x |= 0x8080808080808080u;
            p -= n;
            std::memcpy(p, &x, 8);
            if (n == 9) {
                p[8] = static_cast<char>(v >> 56);
            } else {
                p[8] = static_cast<char>((v >> 56) | 0x80);
                p[9] = static_cast<char>(v >> 63);
            }
            return p;
        } else {
            p -= n;
            char* q = p;
            while (v >= 0x80) {
                *q++ = static_cast<char>(v | 0x80);
                v >>= 7;
            }
            *q = static_cast<char>(v);
            return p;
        }
    }
    void grow(std::size_t n) {
        const std::size_t used = written();
        const std::size_t cap = static_cast<std::size_t>(end_ - begin_);
        std::size_t want = std::max(cap * 2, used + n + 64);
        std::unique_ptr<char[]> fresh;
        if (spare() && spare_size() >= want) {
            want = spare_size();
            fresh = std::move(spare());
            spare_size() = 0;
        } else {
            fresh = std::make_unique_for_overwrite<char[]>(want);
        }
        char* fresh_end = fresh.get() + want;
        if (used != 0) std::memcpy(fresh_end - used, p_, used);
        heap_ = std::move(fresh);
        begin_ = heap_.get();
        end_ = fresh_end;
        p_ = end_ - used;
    }

    static constexpr std::size_t kKeep = 1u << 20;
    static std::unique_ptr<char[]>& spare() {
        thread_local std::unique_ptr<char[]> buffer;
        return buffer;
    }
    static std::size_t& spare_size() {
        thread_local std::size_t size = 0;
        return size;
    }

    char inline_[512];
    std::unique_ptr<char[]> heap_;
    char* begin_;
    char* end_;
    char* p_;
};

}  // namespace common::wire::detail
