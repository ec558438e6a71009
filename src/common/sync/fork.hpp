// Fork handling, in one place. A child of fork runs only the thread that
// forked: whatever another thread of the parent was doing at that moment is
// abandoned there, with any lock it held still held. Everything here that
// reacts to a fork goes through the one `pthread_atfork` registration of
// fork.cpp, in a fixed order:
//
//   prepare   the fork gate closes and waits for sections (fork_gate.hpp),
//             then the hooks' `prepare`, newest first;
//   parent    the hooks' `parent`, oldest first, then the gate opens;
//   child     the fork generation goes up, the gate forgets the parent's
//             other threads and opens, then the hooks' `child`, oldest first.
//
// "Did we fork?" has one answer: the fork generation, raised in every child
// before fork returns there. A value that records the generation it was
// made in belongs to an ancestor process when the current one differs.
#pragma once

#include <atomic>
#include <cstdint>

namespace common::sync {

namespace detail {
extern std::atomic<std::uint32_t> fork_generation;

// A registration of the fork handling that failed (a table full: they hold
// what this library registers, with room to spare, so a fault of its own).
// Written to stderr as the process aborts: the registrations run while the
// code is loaded or on a first use, where no caller could do better, and a
// process without them would fail later, at a fork or its exit, and
// obscurely.
[[noreturn]] void registration_failed(const char* what);
}  // namespace detail

// Forks between the process that loaded this code and the current one.
inline std::uint32_t fork_generation() { return detail::fork_generation.load(std::memory_order_relaxed); }

// Handlers of one user, any of them null. Each runs with no lock of the
// fork room held, on the forking thread.
struct ForkHooks {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// Adds hooks, for every later fork (a fork under way meanwhile runs only
// the hooks whose prepare it ran). Registered when the code is loaded or on
// a first use. A full table (it holds what this library registers, with
// room to spare) aborts the process, loudly.
void at_fork(const ForkHooks& hooks);

}  // namespace common::sync
