#include "common/sync/fork_mutex.hpp"

#include <pthread.h>

namespace common::sync {

namespace detail {
std::atomic<std::uint32_t> fork_generation{0};
}  // namespace detail

namespace {
// Registered when the code is loaded, before any lock can be taken.
[[maybe_unused]] const int counted_in_child = pthread_atfork(
    nullptr, nullptr, [] { detail::fork_generation.fetch_add(1, std::memory_order_relaxed); });
}  // namespace

bool ForkMutex::try_lock() {
    const std::uint32_t mine = held_by_this_process();
    std::uint32_t v = state_.load(std::memory_order_relaxed);
    // Free, or held by a thread of an ancestor process (gone here).
    while (v != mine) {
        if (state_.compare_exchange_weak(v, mine, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
}

void ForkMutex::lock_slow(std::uint32_t mine) {
    while (!try_lock()) state_.wait(mine, std::memory_order_relaxed);
}

}  // namespace common::sync
