#include "http/fork_gate.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace dezudad_http::detail {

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

void wait_a_moment(unsigned& round) {
    if (round < 64) {
        ++round;
        __builtin_ia32_pause();
    } else if (round < 128) {
        ++round;
        sched_yield();
    } else {
        timespec ts{0, 50'000};
        nanosleep(&ts, nullptr);
    }
}
}  // namespace

struct ForkGateHandlers {
    static void release(void* v) {
        auto* r = static_cast<ForkGate::Record*>(v);
        if (ForkGate::current_ == r) ForkGate::current_ = nullptr;
        r->depth = 0;
        r->inside.store(0, std::memory_order_relaxed);
        r->taken.store(false, std::memory_order_release);
    }

    static ForkGate::Record* adopt(ForkGate::Record* r) {
        r->depth = 0;
        ForkGate::current_ = r;
        if (have_exit_key) pthread_setspecific(exit_key, r);
        return r;
    }

    // Closes the gate, then waits for every other thread inside a section to
    // leave it. A thread that forks from inside a section of its own (never
    // from Python, whose code runs outside them) does not wait: it may hold
    // the very shard lock another section waits for, and a parent that
    // hangs is worse than a child that might.
    static void prepare() {
        forking_here = true;
        unsigned open = 0;
        unsigned round = 0;
        // Forks from other threads at once take turns (the C library
        // serialises them too).
        while (!ForkGate::closed_.compare_exchange_weak(open, 1, std::memory_order_seq_cst)) {
            open = 0;
            wait_a_moment(round);
        }
        ForkGate::Record* me = ForkGate::current_;
        if (me && me->depth > 0) return;
        for (ForkGate::Record* r = records.load(std::memory_order_seq_cst); r; r = r->next) {
            round = 0;
            while (r->inside.load(std::memory_order_seq_cst) != 0) wait_a_moment(round);
        }
    }

    static void parent() {
        forking_here = false;
        ForkGate::closed_.store(0, std::memory_order_seq_cst);
        ForkGate::closed_.notify_all();
    }

    // Only this thread is left: the records of the others are free again.
    static void child() {
        forking_here = false;
        ForkGate::Record* me = ForkGate::current_;
        for (ForkGate::Record* r = records.load(std::memory_order_relaxed); r; r = r->next) {
            if (r != me && r->taken.load(std::memory_order_relaxed)) release(r);
        }
        ForkGate::closed_.store(0, std::memory_order_seq_cst);
    }
};

namespace {
// Registered when the code is loaded, before any section can be entered.
[[maybe_unused]] const int registered = [] {
    have_exit_key = pthread_key_create(&exit_key, &ForkGateHandlers::release) == 0;
    return pthread_atfork(&ForkGateHandlers::prepare, &ForkGateHandlers::parent, &ForkGateHandlers::child);
}();
}  // namespace

ForkGate::Record* ForkGate::enlist() {
    for (Record* r = records.load(std::memory_order_acquire); r; r = r->next) {
        bool free = false;
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
            return ForkGateHandlers::adopt(r);
        }
    }
    auto* r = new Record;
    // Listed before its first entry: a fork that closes the gate later sees it.
    r->next = records.load(std::memory_order_relaxed);
    while (!records.compare_exchange_weak(r->next, r, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    return ForkGateHandlers::adopt(r);
}

void ForkGate::wait_open(Record* r) {
    // The thread that is forking passes (another prepare handler, say, that
    // reaches the transport): it would wait for itself.
    if (forking_here) return;
    for (;;) {
        r->inside.store(0, std::memory_order_seq_cst);
        unsigned c;
        while ((c = closed_.load(std::memory_order_acquire)) != 0) closed_.wait(c, std::memory_order_acquire);
        r->inside.store(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst) == 0) return;
    }
}

}  // namespace dezudad_http::detail
