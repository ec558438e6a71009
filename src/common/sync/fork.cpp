#include "common/sync/fork.hpp"

#include "common/sync/cpu_relax.hpp"
#include "common/sync/fork_gate.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace common::sync {

namespace detail {
std::atomic<std::uint32_t> fork_generation{0};

void registration_failed(const char* what) {
    std::fprintf(stderr, "fatal: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

namespace {
constexpr std::size_t kMaxHooks = 8;
// Entries [0, count) are whole; `adding` lets one registration in at a time.
constinit ForkHooks hooks[kMaxHooks];
std::atomic<std::size_t> hook_count{0};
std::atomic<bool> adding{false};
// The hooks whose `prepare` ran, on the forking thread: its `parent` or
// `child` runs those alone (one registered meanwhile was not prepared).
thread_local constinit std::size_t hooks_prepared = 0;
}  // namespace

void at_fork(const ForkHooks& h) {
    while (adding.exchange(true, std::memory_order_acquire)) cpu_relax();
    std::size_t n = hook_count.load(std::memory_order_relaxed);
    if (n == kMaxHooks) detail::registration_failed("common::sync::at_fork: no room for more fork hooks (kMaxHooks)");
    hooks[n] = h;
    hook_count.store(n + 1, std::memory_order_release);
    adding.store(false, std::memory_order_release);
}

struct ForkHandlers {
    static void prepare() {
        ForkGate::close_for_fork();
        hooks_prepared = hook_count.load(std::memory_order_acquire);
        for (std::size_t i = hooks_prepared; i-- > 0;) {
            if (hooks[i].prepare) hooks[i].prepare();
        }
    }
    static void parent() {
        for (std::size_t i = 0; i < hooks_prepared; ++i) {
            if (hooks[i].parent) hooks[i].parent();
        }
        ForkGate::open_in_parent();
    }
    static void child() {
        detail::fork_generation.fetch_add(1, std::memory_order_relaxed);
        adding.store(false, std::memory_order_relaxed);  // another thread's registration, abandoned
        ForkGate::open_in_child();
        for (std::size_t i = 0; i < hooks_prepared; ++i) {
            if (hooks[i].child) hooks[i].child();
        }
    }
};

namespace {
// Registered when the code is loaded, before any lock or section is used.
[[maybe_unused]] const int registered =
    pthread_atfork(&ForkHandlers::prepare, &ForkHandlers::parent, &ForkHandlers::child);
}  // namespace

}  // namespace common::sync
