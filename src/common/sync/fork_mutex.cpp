#include "common/sync/fork_mutex.hpp"

namespace common::sync {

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
