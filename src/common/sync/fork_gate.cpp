#include "common/sync/fork_gate.hpp"

#include "common/sync/cpu_relax.hpp"
#include "common/sync/fork.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>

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

// Set for good once the process's exit has begun (the gate's exit handler):
// threads' clean-ups are over and no other begins.
std::atomic<bool> exiting{false};
// On the thread that runs the exit's handler.
thread_local constinit bool exiting_here = false;
std::atomic<bool> exit_guarded{false};
// How long a thread that ends during the exit waits for the process to end.
constexpr auto kExitPark = std::chrono::seconds(10);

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
        r->stopping.store(0, std::memory_order_relaxed);
        r->taken.store(false, std::memory_order_release);
    }

    // Ends the thread's use of the libraries, inside a section; once the
    // process's exit has begun, waits for the process to end instead.
    static void stop_libraries() {
        {
            ForkGate::Section gate;
            ForkGate::Record* r = ForkGate::current_;
            // Against the exit's "closed, then is anyone stopping?": in one
            // total order either the exit sees this clean-up, or this thread
            // sees the exit. The thread that runs the exit's handlers runs
            // its clean-up still (should one come that late): the library's
            // exit clean-up runs after it, on this same thread.
            r->stopping.store(1, std::memory_order_seq_cst);
            if (exiting_here || !exiting.load(std::memory_order_seq_cst)) {
                for (auto& s : stops) {
                    if (auto f = s.load(std::memory_order_acquire)) f();
                }
                // What the clean-up did happens before the exit sees it over.
                r->stopping.store(0, std::memory_order_release);
                return;
            }
            r->stopping.store(0, std::memory_order_relaxed);
        }
        // Outside the section: a fork from an exit handler need not wait.
        std::this_thread::sleep_for(kExitPark);
    }

    // The record's key destructor, on the ending thread.
    static void ended(void* v) { release(static_cast<ForkGate::Record*>(v)); }

    // The exit's handler (atexit): closes the gate to clean-ups for good,
    // then waits for those begun to end. The thread that calls `exit` ran
    // its own clean-up already (with its thread-locals, before any exit
    // handler), unless it calls from inside it: it does not wait for itself.
    static void close_for_exit() {
        exiting_here = true;
        exiting.store(true, std::memory_order_seq_cst);
        ForkGate::Record* me = ForkGate::current_;
        for (ForkGate::Record* r = records.load(std::memory_order_seq_cst); r; r = r->next) {
            unsigned round = 0;
            while (r != me && r->stopping.load(std::memory_order_seq_cst) != 0) wait_a_moment(round);
        }
    }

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
    if (std::atexit(&ForkGateThreads::close_for_exit) != 0)
        detail::registration_failed("common::sync::ForkGate::guard_exit: atexit refused the gate's exit handler");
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
// worse than a child that might.
void ForkGate::close_for_fork() {
    forking_here = true;
    unsigned open = 0;
    unsigned round = 0;
    // Forks from other threads at once take turns (the C library
    // serialises them too).
    while (!closed_.compare_exchange_weak(open, 1, std::memory_order_seq_cst)) {
        open = 0;
        wait_a_moment(round);
    }
    Record* me = current_;
    if (me && me->depth > 0) return;
    for (Record* r = records.load(std::memory_order_seq_cst); r; r = r->next) {
        round = 0;
        while (r->inside.load(std::memory_order_seq_cst) != 0) wait_a_moment(round);
    }
}

void ForkGate::open_in_parent() {
    forking_here = false;
    closed_.store(0, std::memory_order_seq_cst);
    closed_.notify_all();
}

// Only this thread is left: the records of the others are free again. A
// child forked by another thread than the one in the parent's exit is not
// exiting: its threads' clean-ups run again.
void ForkGate::open_in_child() {
    forking_here = false;
    Record* me = current_;
    for (Record* r = records.load(std::memory_order_relaxed); r; r = r->next) {
        if (r != me && r->taken.load(std::memory_order_relaxed)) ForkGateThreads::release(r);
    }
    if (!exiting_here) exiting.store(false, std::memory_order_relaxed);
    closed_.store(0, std::memory_order_seq_cst);
}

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

void ForkGate::wait_open(Record* r) {
    // The thread that is forking passes (another fork hook, say, that
    // reaches a library): it would wait for itself.
    if (forking_here) return;
    for (;;) {
        r->inside.store(0, std::memory_order_seq_cst);
        unsigned c;
        while ((c = closed_.load(std::memory_order_acquire)) != 0) closed_.wait(c, std::memory_order_acquire);
        r->inside.store(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst) == 0) return;
    }
}

}  // namespace common::sync
