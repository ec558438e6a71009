#include "common/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <system_error>

namespace common::runtime {

namespace {
// The process id, read once and again in a forked child (getpid is a system
// call, and every blocking run asks).
std::atomic<pid_t> cached_pid{0};

void refresh_pid() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

pid_t process_id() {
    pid_t p = cached_pid.load(std::memory_order_relaxed);
    if (p != 0) return p;
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, &refresh_pid);
        return true;
    }();
    (void)registered;
    refresh_pid();
    return cached_pid.load(std::memory_order_relaxed);
}

}  // namespace

// A blocking caller's means of being woken while it sleeps on its hook's
// descriptor: an event descriptor, written only while the caller sleeps.
struct Waker {
    int fd = -1;
    pid_t pid = 0;
    std::atomic<bool> sleeping{false};
    // Hand-overs from other threads between their post and their wake.
    std::atomic<unsigned> handing{0};

    ~Waker() {
        if (fd >= 0 && pid == process_id()) ::close(fd);
    }
    // The descriptor (made on first use, again in a forked child); -1 when
    // none can be made.
    int get() {
        if (fd < 0 || pid != process_id()) {
            fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            pid = process_id();
        }
        return fd;
    }
};

namespace {

// The runtime whose worker the current thread is, if any, and its index.
thread_local const Runtime* current_worker = nullptr;
thread_local unsigned current_index = 0;
// The runtime the thread works for (see current()).
thread_local Runtime* current_runtime = nullptr;

// The calling thread's own context, on which `run_blocking` runs tasks; made
// on first use (again in a forked child) and kept for the thread's life.
struct LocalContext {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    asio::io_context* io = nullptr;
    Guard* guard = nullptr;
    pid_t pid = 0;
    bool busy = false;

    ~LocalContext() {
        // A forked child's copy belongs to the parent: never touched.
        if (io && pid == process_id()) {
            delete guard;
            delete io;
        }
    }
    asio::io_context& get() {
        if (!io || pid != process_id()) {
            io = new asio::io_context(1);
            guard = new Guard(io->get_executor());
            pid = process_id();
        }
        return *io;
    }
};
thread_local LocalContext local;
thread_local Waker local_waker;
}  // namespace

Runtime* current() { return current_runtime; }

namespace {
thread_local WaitHook* wait_hook = nullptr;
}  // namespace

void set_wait_hook(WaitHook* hook) {
    WaitHook* old = wait_hook;
    wait_hook = hook;
    if (old && old != hook) old->detach();
}

void clear_wait_hook(WaitHook* hook) {
    if (wait_hook == hook) wait_hook = nullptr;
}

Waker* current_waker() { return local.busy ? &local_waker : nullptr; }

void wake(Waker* w) {
    if (w && w->sleeping.load(std::memory_order_seq_cst)) {
        std::uint64_t one = 1;
        ssize_t n = ::write(w->fd, &one, sizeof one);
        (void)n;  // a full counter already wakes the reader
    }
}

void begin_hand_over(Waker* w) {
    if (w) w->handing.fetch_add(1, std::memory_order_seq_cst);
}

void end_hand_over(Waker* w) {
    wake(w);
    if (w) w->handing.fetch_sub(1, std::memory_order_seq_cst);
}

unsigned thread_slot() {
    if (current_worker) return current_index;
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
}

Runtime* Runtime::create(unsigned threads, std::string* error) {
    if (threads == 0) {
        threads = std::thread::hardware_concurrency();
        if (threads == 0) threads = 1;
    }
    Runtime* rt = nullptr;
    try {
        rt = new Runtime();
        rt->pid_ = process_id();
        for (unsigned i = 0; i < threads; ++i) {
            rt->contexts_.push_back(std::make_unique<asio::io_context>(1));
            rt->guards_.emplace_back(rt->contexts_.back()->get_executor());
        }
        // Workers take no signals: they are the interpreter's main thread's business.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            for (unsigned i = 0; i < threads; ++i) {
                rt->workers_.emplace_back([rt, i] {
                    current_worker = rt;
                    current_index = i;
                    current_runtime = rt;
                    rt->contexts_[i]->run();
                });
            }
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return rt;
    } catch (const std::system_error& e) {
        if (error) *error = e.code().message();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    if (rt) {
        // A partly built runtime: stop and join what started, then free it.
        rt->guards_.clear();
        for (auto& c : rt->contexts_) c->stop();
        for (auto& t : rt->workers_) t.join();
        delete rt;
    }
    return nullptr;
}

asio::io_context& Runtime::context() {
    if (current_worker == this) return *contexts_[current_index];
    unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
    return *contexts_[i % contexts_.size()];
}

bool Runtime::forked() const { return process_id() != pid_; }

bool Runtime::on_worker_thread() const { return current_worker == this; }

Runtime* RuntimeSlot::get(std::string* error) {
    if (Runtime* rt = rt_.load(std::memory_order_acquire)) return rt;
    std::lock_guard<std::mutex> lock(mu_);
    if (Runtime* rt = rt_.load(std::memory_order_relaxed)) return rt;
    Runtime* rt = Runtime::create(threads_, error);
    if (rt) rt_.store(rt, std::memory_order_release);
    return rt;
}

namespace detail {

namespace {
// How long a blocking caller waits awake before it parks, and how many
// callers may do so at once (a quarter of the processors, at least one; none
// on a single processor, where waiting awake only delays whoever answers).
constexpr auto kSpin = std::chrono::microseconds(50);
// The longest a caller sleeps on its hook's descriptor before it looks at its
// own context again (its timers run only then).
constexpr int kSleepMs = 20;
std::atomic<unsigned> spinning{0};
// Callers inside `run_blocking`: when more of them wait than may wait awake,
// none does (replies wake them anyway, and a waiting thread that spins takes
// a processor from one with work to do).
std::atomic<unsigned> callers{0};
std::atomic<std::uint64_t> lost{0};

unsigned max_spinning() {
    static const unsigned n = [] {
        unsigned cpus = std::thread::hardware_concurrency();
        return cpus < 2 ? 0u : std::max(1u, cpus / 4);
    }();
    return n;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

void run_blocking_void(Runtime& rt, asio::awaitable<void> task) {
    if (rt.on_worker_thread() || local.busy) {
        throw NestedRunError("cannot block on the asynchronous runtime from inside a task that runs on it");
    }
    asio::io_context& io = local.get();
    struct Scope {
        Runtime* saved;
        explicit Scope(Runtime* rt) : saved(current_runtime) {
            current_runtime = rt;
            local.busy = true;
        }
        ~Scope() {
            current_runtime = saved;
            local.busy = false;
            WaitHook* h = wait_hook;
            wait_hook = nullptr;
            if (h) h->detach();
        }
    } scope(&rt);
    struct Count {
        Count() { callers.fetch_add(1, std::memory_order_relaxed); }
        ~Count() { callers.fetch_sub(1, std::memory_order_relaxed); }
    } count;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    // Run the task here; park whenever it waits on the runtime's workers.
    // Before parking, wait a moment awake (a short reply is often back within
    // it, and waking a parked thread costs more than the reply itself), as
    // long as few callers wait at all, so that waiting threads never crowd
    // out the ones doing work.
    while (!done) {
        if (io.poll_one()) continue;
        bool few = callers.load(std::memory_order_relaxed) <= max_spinning();
        if (few && spinning.fetch_add(1, std::memory_order_relaxed) < max_spinning()) {
            auto until = std::chrono::steady_clock::now() + kSpin;
            bool ran = false;
            while (!ran && std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 16; ++i) cpu_relax();
                if (wait_hook) wait_hook->poll();
                ran = io.poll_one() != 0;
            }
            spinning.fetch_sub(1, std::memory_order_relaxed);
            if (ran) continue;
        } else if (few) {
            spinning.fetch_sub(1, std::memory_order_relaxed);
        }
        // Sleep on the hook's descriptor: the kernel wakes the caller when it
        // is ready (for the hook's events), and a completion handed over by
        // another thread wakes it through its waker. Without one, wait for
        // the context's next handler.
        int efd = wait_hook && wait_hook->sleeps() ? local_waker.get() : -1;
        if (efd >= 0) {
            int fd = wait_hook->descriptor();
            short events = wait_hook->events();
            local_waker.sleeping.store(true, std::memory_order_seq_cst);
            if (io.poll_one()) {
                local_waker.sleeping.store(false, std::memory_order_relaxed);
                continue;
            }
            // A negative descriptor is ignored by poll.
            pollfd fds[2] = {{efd, POLLIN, 0}, {fd, events, 0}};
            int n = ::poll(fds, 2, kSleepMs);
            local_waker.sleeping.store(false, std::memory_order_relaxed);
            if (n == 0) {
                // Read before the work is looked at: a hand-over still between
                // its post and its wake (its thread held up, on a busy machine)
                // is late, not lost.
                bool in_flight = local_waker.handing.load(std::memory_order_seq_cst) != 0;
                if (io.poll_one()) {
                    // Work was waiting although nothing woke the caller.
                    if (!in_flight) lost.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                // The descriptor ready for what the hook waits for, which the
                // sleep did not wait for: served now, and counted.
                if (fd >= 0) {
                    pollfd ready{fd, static_cast<short>(POLLIN | POLLOUT), 0};
                    if (::poll(&ready, 1, 0) > 0 && (ready.revents & wait_hook->events() & ~fds[1].events)) {
                        lost.fetch_add(1, std::memory_order_relaxed);
                        wait_hook->poll();
                        continue;
                    }
                }
            }
            if (n > 0 && fds[0].revents) {
                std::uint64_t count;
                ssize_t r = ::read(efd, &count, sizeof count);
                (void)r;
            }
            if (n > 0 && fds[1].revents && wait_hook) wait_hook->poll();
            continue;
        }
        io.run_one();
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

std::uint64_t lost_wakeups() { return detail::lost.load(std::memory_order_relaxed); }

}  // namespace common::runtime
