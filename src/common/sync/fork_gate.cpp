#include "common/sync/fork_gate.hpp"

#include "common/sync/cpu_relax.hpp"
#include "common/sync/fork.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace common::sync {

thread_local constinit ForkGate::Record* ForkGate::current_ = nullptr;
std::atomic<unsigned> ForkGate::closed_{0};

namespace {
// Every thread's record, newest first; records are never freed.
std::atomic<ForkGate::Record*> records{nullptr};
// Set on the forking thread between its prepare and parent or child handler.
thread_local constinit bool forking_here = false;
// Gives a thread's record up when the thread ends (key destructors run after
// the thread's C++ thread-locals, whose destructors may still use the gate).
pthread_key_t exit_key;
bool have_exit_key = false;

// What ends a thread's use of each library used inside sections.
constexpr std::size_t kMaxStops = 4;
constinit std::atomic<void (*)()> stops[kMaxStops]{};

// Set once the process's exit has begun (the gate's atexit handler, which
// runs before the library's exit clean-up), on the thread that runs it too.
std::atomic<bool> exiting{false};
thread_local constinit bool exiting_here = false;
std::atomic<bool> exit_guarded{false};
// On the thread that runs the library's exit clean-up: it passes the gate
// that clean-up closed.
thread_local constinit bool cleaning_here = false;

// The library's exit clean-up: not begun, running, over.
enum : unsigned { kCleanUpAhead, kCleanUpRunning, kCleanUpOver };
std::atomic<unsigned> exit_cleanup{kCleanUpAhead};
// The longest a thread that ends during the library's exit clean-up waits
// for its end: reached only when that clean-up waits for this very thread
// (a join from one of its own handlers), which then cannot go on meanwhile.
constexpr auto kExitCleanUpWait = std::chrono::seconds(5);

// The longest a fork waits for the other threads inside sections. A thread
// held there longer (blocked inside the library on a file that never opens:
// a hung network mount under a certificate directory) is left behind: the
// fork goes on and its child finds the libraries closed for good (their
// locks may be held there by a thread that is not in the child).
constexpr auto kForkWaitMost = std::chrono::seconds(5);
// The longest the library's exit clean-up waits for the other threads
// inside sections. A thread held there longer leaves the clean-up to the
// ending process: the exit ends it at once, with the exit's status, as
// the exit's own end would.
constexpr auto kExitWaitMost = std::chrono::seconds(2);
// Set by the forking thread when its wait gave up (read by its child
// handler, on the same thread).
thread_local constinit bool fork_left_one_inside = false;
// The status the process's exit was called with, once known (the gate's
// exit handler learns it).
std::atomic<bool> exit_status_known{false};
std::atomic<int> exit_status{0};

void wait_a_moment(unsigned& round) {
    if (round < 64) {
        ++round;
        cpu_relax();
    } else if (round < 128) {
        ++round;
        sched_yield();
    } else {
        timespec ts{0, 50'000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace

struct ForkGateThreads {
    static void release(ForkGate::Record* r) {
        if (ForkGate::current_ == r) ForkGate::current_ = nullptr;
        r->depth = 0;
        r->inside.store(0, std::memory_order_relaxed);
        r->taken.store(false, std::memory_order_release);
    }

    // Enters a section to end the thread's use of the libraries, as
    // `enter` does, but gives up when the library's exit clean-up closed the
    // gate (false): that closure is for good, and a thread that ends must
    // end (a host may join it).
    static bool enter_to_stop(ForkGate::Record* r) {
        if (r->depth++ != 0) return true;
        r->inside.store(1, std::memory_order_seq_cst);
        for (;;) {
            // Against the clean-up's "closed, then is anyone inside?", as
            // for a fork.
            unsigned c = ForkGate::closed_.load(std::memory_order_seq_cst);
            if (((c & ForkGate::kExitClosed) != 0 && !cleaning_here) || (c & ForkGate::kForkLeftOne) != 0) {
                r->inside.store(0, std::memory_order_seq_cst);
                --r->depth;
                return false;
            }
            if ((c & ForkGate::kForkClosed) == 0 || forking_here) return true;
            r->inside.store(0, std::memory_order_seq_cst);
            ForkGate::closed_.wait(c, std::memory_order_acquire);
            r->inside.store(1, std::memory_order_seq_cst);
        }
    }

    // Ends the thread's use of the libraries, inside a section. Once the
    // library's exit clean-up has begun, a thread's own would race it (and
    // so would the library's key destructor, run in its place): the thread
    // runs none, leaving its state to the ending process, and waits until
    // the clean-up is over (after which the library's key destructor no
    // longer runs) before it goes on ending.
    static void stop_libraries() {
        ForkGate::Record* r = ForkGate::current_;
        if (enter_to_stop(r)) {
            for (auto& s : stops) {
                if (auto f = s.load(std::memory_order_acquire)) f();
            }
            ForkGate::leave();
            return;
        }
        // A child forked past a thread inside: no clean-up of the library
        // runs here at all, not even at the exit.
        if ((ForkGate::closed_.load(std::memory_order_acquire) & ForkGate::kForkLeftOne) != 0) return;
        auto deadline = std::chrono::steady_clock::now() + kExitCleanUpWait;
        while (exit_cleanup.load(std::memory_order_acquire) != kCleanUpOver &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The record's key destructor, on the ending thread.
    static void ended(void* v) { release(static_cast<ForkGate::Record*>(v)); }

    // The gate's atexit handler: the exit has begun.
    static void exit_begins() {
        exiting_here = true;
        exiting.store(true, std::memory_order_seq_cst);
    }
#if defined(__GLIBC__)
    // The same, told the exit's status (glibc's on_exit).
    static void exit_begins_with(int status, void*) {
        exit_status.store(status, std::memory_order_relaxed);
        exit_status_known.store(true, std::memory_order_release);
        exit_begins();
    }
#endif

    // Ends the process now, with the exit's status, leaving the library's
    // exit clean-up and every exit handler still to run to the ending
    // process (what the C library's exit does last, flushing its streams,
    // is done first). False when the status is not known.
    static bool end_now() {
        if (!exit_status_known.load(std::memory_order_acquire)) return false;
        std::fflush(nullptr);
        ::_exit(exit_status.load(std::memory_order_relaxed));
    }

    // Registered, from the library's exit clean-up as it begins, to run
    // right after it: the C library runs an atexit handler registered while
    // the exit's handlers run before the rest, the one running now being
    // the library's clean-up.
    static void exit_cleanup_over() { exit_cleanup.store(kCleanUpOver, std::memory_order_release); }

    // Made on a thread's first section: destroyed as the thread ends, before
    // the libraries' own key destructors run.
    struct ThreadEnd {
        ~ThreadEnd() { stop_libraries(); }
    };

    static ForkGate::Record* adopt(ForkGate::Record* r) {
        r->depth = 0;
        ForkGate::current_ = r;
        if (have_exit_key) pthread_setspecific(exit_key, r);
        thread_local ThreadEnd end;
        (void)end;
        return r;
    }
};

void ForkGate::on_thread_exit(void (*stop)()) {
    for (auto& s : stops) {
        void (*none)() = nullptr;
        if (s.compare_exchange_strong(none, stop, std::memory_order_acq_rel) || none == stop) return;
    }
    detail::registration_failed("common::sync::ForkGate::on_thread_exit: no room for more (kMaxStops)");
}

void ForkGate::guard_exit() {
    if (exit_guarded.exchange(true, std::memory_order_acq_rel)) return;
#if defined(__GLIBC__)
    if (::on_exit(&ForkGateThreads::exit_begins_with, nullptr) != 0)
#else
    if (std::atexit(&ForkGateThreads::exit_begins) != 0)
#endif
        detail::registration_failed("common::sync::ForkGate::guard_exit: atexit refused the gate's exit handler");
}

// Closes the gate to the libraries for good and waits for every other
// thread inside a section to leave: none of them is inside the library, nor
// enters it, while its exit clean-up frees what they would use (a thread
// that enters a section from now on is let in with the libraries closed to
// it, see `enter`). The threads inside sections are as bounded as a fork's
// wait for them (no section waits on the network), but a thread may be held
// inside the library by the system (a file on a hung mount): once the
// process's exit has begun, a thread still inside after kExitWaitMost, or a
// child forked past one (whose library's locks that thread may hold), ends
// the process then and there with the exit's status, the clean-up left to
// the ending process. The thread that runs the
// clean-up may use the libraries from now on (a static destructor run later
// by the exit, say). One that
// exits from inside a section of its own does not wait, as a fork from
// inside one does not: it may hold the gated mutex another section waits
// for, and an exit that hangs is worse than one that might fail.
void ForkGate::exit_cleanup_begins() {
    cleaning_here = true;
    exit_cleanup.store(kCleanUpRunning, std::memory_order_seq_cst);
    const unsigned was = closed_.fetch_or(kExitClosed, std::memory_order_seq_cst);
    const bool exit_begun = exiting.load(std::memory_order_seq_cst);
    if ((was & kForkLeftOne) != 0 && exit_begun) ForkGateThreads::end_now();
    if (!wait_for_others(std::chrono::steady_clock::now() + kExitWaitMost)) {
        if (exit_begun) ForkGateThreads::end_now();
        // Outside the exit (a host's own clean-up) the host promised that no
        // other thread uses the library: it is waited for.
        wait_for_others(std::chrono::steady_clock::time_point::max());
    }
    // Outside the exit (a host that cleans the library up itself, when it
    // promises no other thread uses it), or should atexit refuse, no end is
    // learnt: the clean-up counts as over now.
    if (!exiting.load(std::memory_order_seq_cst) || std::atexit(&ForkGateThreads::exit_cleanup_over) != 0)
        ForkGateThreads::exit_cleanup_over();
}

namespace {
// Made when the code is loaded, before any section can be entered.
[[maybe_unused]] const bool exit_key_made = [] {
    have_exit_key = pthread_key_create(&exit_key, &ForkGateThreads::ended) == 0;
    return have_exit_key;
}();
}  // namespace

// Closes the gate, then waits for every other thread inside a section to
// leave it. A thread that forks from inside a section of its own (never
// from Python, whose code runs outside them) does not wait: it may hold the
// very gated mutex another section waits for, and a parent that hangs is
// worse than a child that might. Nor does it wait longer than
// kForkWaitMost: the fork then goes on, and its child finds the libraries
// closed (`open_in_child`).
void ForkGate::close_for_fork() {
    forking_here = true;
    unsigned round = 0;
    // Forks from other threads at once take turns (the C library
    // serialises them too). The exit's closure, if any, stays as it is.
    while ((closed_.fetch_or(kForkClosed, std::memory_order_seq_cst) & kForkClosed) != 0) wait_a_moment(round);
    fork_left_one_inside = !wait_for_others(std::chrono::steady_clock::now() + kForkWaitMost);
}

// With the gate closed: waits until `deadline` for every other thread
// inside a section to leave it, unless this one is inside a section itself
// (it may hold the very gated mutex another section waits for). False when
// one was still inside at the deadline.
bool ForkGate::wait_for_others(std::chrono::steady_clock::time_point deadline) {
    Record* me = current_;
    if (me && me->depth > 0) return true;
    for (Record* r = records.load(std::memory_order_seq_cst); r; r = r->next) {
        unsigned round = 0;
        while (r->inside.load(std::memory_order_seq_cst) != 0) {
            wait_a_moment(round);
            if (round >= 128 && std::chrono::steady_clock::now() >= deadline) return false;
        }
    }
    return true;
}

void ForkGate::open_in_parent() {
    forking_here = false;
    fork_left_one_inside = false;
    closed_.fetch_and(~kForkClosed, std::memory_order_seq_cst);
    closed_.notify_all();
}

// Only this thread is left: the records of the others are free again, and
// the gate opens even when the exit closed it in the parent (a child forked
// from an exit handler makes calls of its own). A child forked by another
// thread than the one in the parent's exit is not exiting. A child forked
// while a thread of the parent stayed inside a section (the fork's wait gave
// up on it) finds the libraries closed for good: their locks may be held
// here by a thread that is not.
void ForkGate::open_in_child() {
    forking_here = false;
    const bool left_one = std::exchange(fork_left_one_inside, false);
    Record* me = current_;
    for (Record* r = records.load(std::memory_order_relaxed); r; r = r->next) {
        if (r != me && r->taken.load(std::memory_order_relaxed)) ForkGateThreads::release(r);
    }
    if (!exiting_here) exiting.store(false, std::memory_order_relaxed);
    // A child of such a child keeps the closure (the locks stay held).
    const bool closed_here = left_one || (closed_.load(std::memory_order_relaxed) & kForkLeftOne) != 0;
    closed_.store(closed_here ? kForkLeftOne : 0, std::memory_order_seq_cst);
}

bool ForkGate::forked_past_a_section() { return (closed_.load(std::memory_order_acquire) & kForkLeftOne) != 0; }

ForkGate::Record* ForkGate::enlist() {
    for (Record* r = records.load(std::memory_order_acquire); r; r = r->next) {
        bool free = false;
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            return ForkGateThreads::adopt(r);
        }
    }
    auto* r = new Record;
    // Listed before its first entry: a fork that closes the gate later sees it.
    r->next = records.load(std::memory_order_relaxed);
    while (!records.compare_exchange_weak(r->next, r, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    return ForkGateThreads::adopt(r);
}

bool ForkGate::wait_open(Record* r) {
    // The thread that runs the library's exit clean-up passes its closure;
    // the thread that is forking passes the fork's (another fork hook, say,
    // that reaches a library): each would wait for itself. Any other waits
    // out a fork's closure, and is let in, the libraries closed to it, at
    // the exit's (which stays for good: a thread that waited for it would
    // wait until the process ends, and a host may join that thread).
    const unsigned passed = (forking_here ? kForkClosed : 0) | (cleaning_here ? kExitClosed : 0);
    for (;;) {
        unsigned c = closed_.load(std::memory_order_seq_cst);
        if ((c & kForkClosed & ~passed) == 0) return (c & (kExitClosed | kForkLeftOne) & ~passed) == 0;
        r->inside.store(0, std::memory_order_seq_cst);
        while (((c = closed_.load(std::memory_order_acquire)) & kForkClosed & ~passed) != 0)
            closed_.wait(c, std::memory_order_acquire);
        r->inside.store(1, std::memory_order_seq_cst);
    }
}

}  // namespace common::sync
