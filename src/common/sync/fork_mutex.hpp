// A mutex for process-wide state that a forked child may need too (a slot
// filled once, a shared cache). A child of fork runs only the thread that
// forked: a lock that another thread of the parent held at the fork would
// stay held for good in the child. This one is free again in the child, and
// whatever its holder had begun under it is abandoned there, as if it had
// never started. What such a lock guards must therefore be whole at every
// point a holder can be stopped at: a slot is published by one atomic store
// of a finished object, never filled in place.
//
//   static common::sync::ForkMutex mu;
//   std::lock_guard<common::sync::ForkMutex> lock(mu);
//
// And `ForkOnce`, a value made on first use, for what a function-local
// static with an initialiser would hold: such a static's guard, left "being
// made" by another thread of the parent, holds up a child for good.
//
//   static common::sync::ForkOnce<unsigned> n;  // constant-initialised: no guard
//   return n.get([] { return expensive(); });
#pragma once

#include "common/sync/fork.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace common::sync {

class ForkMutex {
public:
    constexpr ForkMutex() = default;
    ForkMutex(const ForkMutex&) = delete;
    ForkMutex& operator=(const ForkMutex&) = delete;

    void lock() {
        const std::uint32_t mine = held_by_this_process();
        std::uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, mine, std::memory_order_acquire, std::memory_order_relaxed))
            lock_slow(mine);
    }
    bool try_lock();
    void unlock() {
        state_.store(0, std::memory_order_release);
        state_.notify_all();
    }

private:
    // 0 when free; else the holder's fork generation (31 bits) and 1.
    static std::uint32_t held_by_this_process() {
        return (fork_generation() << 1) | 1u;
    }
    void lock_slow(std::uint32_t mine);

    std::atomic<std::uint32_t> state_{0};
};

// `T` is a small value (a number, a pointer) stored whole; a child forked
// while another thread was making it makes it again (what the other had
// made is abandoned), so `make` must be safe to run again.
template <class T>
class ForkOnce {
public:
    constexpr ForkOnce() = default;
    ForkOnce(const ForkOnce&) = delete;
    ForkOnce& operator=(const ForkOnce&) = delete;

    template <class Make>
    T get(Make&& make) {
        if (made_.load(std::memory_order_acquire)) return value_;
        std::lock_guard<ForkMutex> lock(mu_);
        if (!made_.load(std::memory_order_relaxed)) {
            value_ = make();
            made_.store(true, std::memory_order_release);
        }
        return value_;
    }

private:
    ForkMutex mu_;
    std::atomic<bool> made_{false};
    T value_{};
};

}  // namespace common::sync
