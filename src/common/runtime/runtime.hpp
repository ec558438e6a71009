// The asynchronous runtime: worker threads, each running its own Asio
// io_context (I/O and timers); a runtime is built on first use through its
// `RuntimeSlot` (each family has its own) and never destroyed. And the
// blocking entry that runs one task to completion on a runtime.
//
// The blocking entry runs the task itself on the calling thread (which parks
// whenever the task waits) with the runtime made current for that thread:
// the transport registers its sockets and timers with the runtime, whose
// workers drive them and wake the caller when the task can go on. A short
// exchange then costs one hand-off between threads instead of two.
#pragma once

// Every file must see one Asio configuration (the top-level CMakeLists.txt
// sets it for all of them): coroutine frames allocated in one file are freed
// in another.
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio's allocation must be configured project-wide (ASIO_HAS_STD_ALIGNED_ALLOC)"
#endif

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/io_context.hpp>

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/fork_mutex.hpp"

namespace common::runtime {

// Thrown by `run_blocking` when it is called from one of the runtime's own
// worker threads: the task could never finish there.
class NestedRunError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The processors this process may use: those of its affinity mask, fewer
// when its cgroup grants less CPU time (the quota over the period, rounded
// up), at least one. The default number of a runtime's workers.
unsigned processors();

namespace detail {
// The CPU limit of the calling process's cgroup (v2 `cpu.max`, v1
// `cpu.cfs_quota_us` over `cpu.cfs_period_us`), the tightest of its cgroup
// and the cgroups above it, rounded up; 0 when none applies. `root` is
// prefixed to every path read (/proc/self/cgroup, /proc/self/mountinfo and
// the cgroup files): "" for the real system.
unsigned cgroup_cpu_limit(const std::string& root);
}  // namespace detail

class Runtime {
public:
    // Builds a runtime with `threads` workers (0: `processors()`), each with
    // its poller made up front, so that a refused thread or descriptor fails
    // the build rather than a later call. On failure returns nullptr, leaves
    // nothing behind and sets `error` to the operating system's text, as in
    // "Too many open files (os error 24)".
    static Runtime* create(unsigned threads, std::string* error);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Each worker runs its own context (its own reactor), so that the
    // readiness of a socket is handled on the thread that waited for it. On
    // a worker, its own context; elsewhere the workers' contexts in turn.
    asio::io_context& context();
    asio::any_io_executor executor() { return context().get_executor(); }
    // The id of the process that built the runtime.
    pid_t pid() const { return pid_; }
    // True when the current process is not the one that built the runtime
    // (a forked child, whose copy of the runtime has no threads): its fork
    // generation is not the runtime's.
    bool forked() const;
    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
    asio::io_context& context(unsigned i) { return *contexts_[i]; }
    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

private:
    Runtime() = default;
    // Never called: runtimes live until the process exits.
    ~Runtime() = default;

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> workers_;
    std::atomic<unsigned> next_{0};
    pid_t pid_ = 0;
    std::uint32_t generation_ = 0;
};

// A once-built slot for a runtime. `get` builds the runtime on the first call
// and returns it to every later call; a failed build leaves the slot empty so
// that the next call tries again. (A mutex and an explicit slot instead of
// std::call_once, which hangs in this toolchain when the initialiser fails.)
// In a child forked while another thread was building, the slot is empty
// and its lock free: the child builds a runtime of its own (see ForkMutex).
// Callers that hold the interpreter lock must release it around `get`.
class RuntimeSlot {
public:
    explicit constexpr RuntimeSlot(unsigned threads = 0) : threads_(threads) {}
    Runtime* get(std::string* error);
    // The runtime if it has been built, without building it.
    Runtime* peek() const { return rt_.load(std::memory_order_acquire); }

private:
    unsigned threads_;
    common::sync::ForkMutex mu_;
    std::atomic<Runtime*> rt_{nullptr};
};

// The runtime that the current thread works for: its own runtime on a worker
// thread, the runtime it blocks on inside `run_blocking`, else nullptr.
Runtime* current();

// A small number that stays the same for the calling thread: on a worker
// of a runtime its index, elsewhere a number handed out in turn on the
// thread's first call. Spreads per-thread work over a runtime's workers.
unsigned thread_slot();

// What a task running under `run_blocking` may leave for its caller while it
// waits: a chance to make progress on the caller's own thread (say, read a
// reply that has just arrived) rather than wait for a worker to hand it over,
// and a descriptor to sleep on, so that the kernel wakes the caller itself
// when the reply comes.
class WaitHook {
public:
    // Makes progress if it can without waiting; true when it did something.
    virtual bool poll() = 0;
    // A descriptor that `poll` serves once it is ready for `events`, or -1.
    virtual int descriptor() = 0;
    // The poll(2) events `descriptor` is waited for (readable by default).
    virtual short events() { return POLLIN; }
    // True when the caller may sleep on `descriptor` (or, while it is -1, on
    // nothing but its waker) instead of waiting for its context's next
    // handler: then whatever else lets the task go on while the hook is set
    // reaches the caller through `wake`.
    virtual bool sleeps() { return false; }
    // The hook is replaced by another or its run ends without it being
    // cleared: it is not called again.
    virtual void detach() {}

protected:
    ~WaitHook() = default;
};

// Sets the calling thread's hook (detaching the one it replaces); meaningful
// only inside `run_blocking`. `clear_wait_hook(h)` removes `h` if it is still
// the one set. A hook lasts at most until the blocking run ends.
void set_wait_hook(WaitHook* hook);
void clear_wait_hook(WaitHook* hook);

// The way to wake a caller that sleeps inside `run_blocking` on its hook's
// descriptor: whoever hands work to the caller's task from another thread
// (a completion posted to its executor) calls `wake` afterwards.
struct Waker;
// The calling thread's waker while it runs a task through `run_blocking`,
// else nullptr (nullptr too while the system refuses the thread an event
// descriptor: its task then leaves nothing for it to read itself). It wakes
// that run; it stays valid for the life of the process (a caller's context
// and waker are never freed, only handed to another thread once the caller
// has ended: a late wake is then a spurious one), so a thread may end the
// moment its call returns, whatever other threads still hold of it.
Waker* current_waker();
// Wakes the waker's thread if it sleeps on a descriptor (cheap otherwise).
void wake(Waker* waker);
// A look from another thread at a caller that may sleep on its hook, whose
// hook now waits on `fd` for `events`: a token of the caller's sleep when it
// sleeps on anything else, else 0. A look that finds the token the look
// before it found (`last`, a while earlier) has found a wake-up lost: the
// change of the hook was never told to the caller. It is counted (see
// `lost_wakeups`) and the caller woken.
std::uint64_t look_at_sleeper(Waker* waker, int fd, short events, std::uint64_t last);
// The sleep the waker's thread is in on its hook: a token of it (never 0,
// another for each sleep; the word `look_at_sleeper` reads) from just before
// the thread goes into poll(2) until it comes out, else 0. A test hands work
// over once the caller sleeps, and knows that the work reached it within one
// sleep when the token is still the same after the post.
std::uint64_t sleep_of(Waker* waker);
// Bracket a hand-over of work from another thread: `begin_hand_over` before
// the work is posted, `end_hand_over` (which wakes) after. A caller whose
// sleep runs out while a hand-over is between the two, or just before one
// begins, does not count a lost wake-up for the work it then finds: the
// handing thread was only held up.
void begin_hand_over(Waker* waker);
void end_hand_over(Waker* waker);

// A completion that another thread will hand to the task of the thread that
// made it: made where the task waits (it keeps that thread's waker), and
// completed from anywhere, which posts the handler to its executor and wakes
// the waiting thread in one step, so that the two never go apart. Every
// completion the transport hands across threads goes through one. The
// waiting thread may run the handler, finish its call and end before
// `complete` returns: the executor and the waker touched after the post are
// of a caller state that outlives its thread (see `current_waker`).
template <class Handler>
class Handoff {
public:
    explicit Handoff(Handler&& h) : handler_(std::move(h)), waker_(current_waker()) {}
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    void complete() && {
        auto ex = asio::get_associated_executor(handler_);
        begin_hand_over(waker_);
        asio::defer(ex, std::move(handler_));
        end_hand_over(waker_);
    }

private:
    Handler handler_;
    Waker* waker_;
};

// Sleeps of blocking callers that ran out their time although work had been
// handed to their task meanwhile: a wake-up that whoever handed the work
// did not send. Each costs the caller up to one sleep's length; the tests of
// the transport and the runtime expect none.
std::uint64_t lost_wakeups();

namespace detail {
// Runs `task` on the runtime and blocks the calling thread until it ends.
// An exception that escaped the task is rethrown here.
void run_blocking_void(Runtime& rt, asio::awaitable<void> task);
}  // namespace detail

// Runs `task` to completion on the runtime's worker threads and blocks the
// calling thread (which must not be one of them) until it has finished.
// Returns the task's result; an exception that escaped the task is rethrown.
template <class T>
T run_blocking(Runtime& rt, asio::awaitable<T> task);

// The same, storing the value in `out` (a large value is then moved once).
template <class T>
void run_blocking_into(Runtime& rt, asio::awaitable<T> task, std::optional<T>& out) {
    detail::run_blocking_void(rt, [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
    }(std::move(task), out));
}

template <class T>
T run_blocking(Runtime& rt, asio::awaitable<T> task) {
    std::optional<T> out;
    run_blocking_into(rt, std::move(task), out);
    return std::move(*out);
}

inline void run_blocking(Runtime& rt, asio::awaitable<void> task) {
    detail::run_blocking_void(rt, std::move(task));
}

}  // namespace common::runtime
