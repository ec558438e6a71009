#include "common/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/detail/reactor.hpp>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace common::runtime {

namespace {
// The process id, read once and again in a forked child (getpid is a system
// call, and every blocking run asks).
std::atomic<pid_t> cached_pid{0};

void refresh_pid() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

// Registered when the code is loaded (a static's guard, left held by another
// thread at a fork, would hold up the child).
[[maybe_unused]] const int pid_refreshed_in_child = pthread_atfork(nullptr, nullptr, &refresh_pid);

pid_t process_id() {
    pid_t p = cached_pid.load(std::memory_order_relaxed);
    if (p != 0) return p;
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

// None when the thread has no event descriptor (the system refused one):
// then nothing is left for the caller to read itself (see WaitHook), and what
// other threads hand over wakes it through its context.
Waker* current_waker() { return local.busy && local_waker.get() >= 0 ? &local_waker : nullptr; }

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

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool to_u64(std::string_view s, std::uint64_t& out) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// The quota of one cgroup directory in whole processors (rounded up), 0 when
// it sets none.
unsigned quota_in(const std::string& dir, bool v2) {
    std::uint64_t quota = 0, period = 0;
    if (v2) {
        // "max 100000" (no limit) or "<quota> <period>".
        const std::string text = read_file(dir + "/cpu.max");
        auto parts = split(text, ' ');
        if (parts.size() != 2 || !to_u64(parts[0], quota) || !to_u64(parts[1], period)) return 0;
    } else {
        // A quota of -1 means none, and fails to read as unsigned.
        if (!to_u64(read_file(dir + "/cpu.cfs_quota_us"), quota)) return 0;
        if (!to_u64(read_file(dir + "/cpu.cfs_period_us"), period)) return 0;
    }
    if (quota == 0 || period == 0) return 0;
    std::uint64_t n = quota / period + (quota % period != 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(n, 1u << 20));
}

}  // namespace

namespace detail {

unsigned cgroup_cpu_limit(const std::string& root) {
    // The process's cgroup: "0::<path>" under v2, "<id>:<controllers>:<path>"
    // with "cpu" among the controllers under v1.
    std::string v2_path, v1_path;
    bool have_v2 = false, have_v1 = false;
    const std::string cgroups = read_file(root + "/proc/self/cgroup");
    for (std::string_view line : split(cgroups, '\n')) {
        auto f = split(line, ':');
        if (f.size() < 3) continue;
        std::string path(line.substr(f[0].size() + f[1].size() + 2));
        if (f[0] == "0" && f[1].empty()) {
            v2_path = path;
            have_v2 = true;
        } else {
            for (std::string_view c : split(f[1], ',')) {
                if (c == "cpu") {
                    v1_path = path;
                    have_v1 = true;
                }
            }
        }
    }
    if (!have_v2 && !have_v1) return 0;
    unsigned limit = 0;
    // Where that hierarchy is mounted: mountinfo's fields are "id parent
    // dev root mount-point options [optional...] - type source super-options".
    const std::string mounts = read_file(root + "/proc/self/mountinfo");
    for (std::string_view line : split(mounts, '\n')) {
        auto f = split(line, ' ');
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash < 5 || dash + 1 >= f.size()) continue;
        std::string_view type = f[dash + 1];
        bool v2 = type == "cgroup2";
        if (v2 ? !have_v2 : !(have_v1 && type == "cgroup" && dash + 3 < f.size())) continue;
        if (!v2) {
            bool cpu = false;
            for (std::string_view o : split(f[dash + 3], ',')) cpu = cpu || o == "cpu";
            if (!cpu) continue;
        }
        // The cgroup's path is seen from the namespace's root, which the mount
        // shows as its own root: the directory is the rest below the mount point.
        std::string_view path = v2 ? v2_path : v1_path;
        std::string_view mount_root = f[3];
        if (mount_root != "/") {
            if (path.substr(0, mount_root.size()) != mount_root) continue;
            path.remove_prefix(mount_root.size());
            if (!path.empty() && path[0] != '/') continue;  // "/ab" is not below "/a"
        }
        std::string top = root + std::string(f[4]);
        std::string dir = top + std::string(path);
        while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
        // The tightest of the cgroup and those above it up to the mount point
        // (and, on a system with both versions mounted, of both).
        for (;;) {
            unsigned q = quota_in(dir, v2);
            if (q != 0 && (limit == 0 || q < limit)) limit = q;
            if (dir.size() <= top.size()) break;
            dir.resize(dir.rfind('/'));
            if (dir.size() < top.size()) dir = top;
        }
    }
    return limit;
}

}  // namespace detail

unsigned processors() {
    unsigned n = 0;
    // The affinity mask, in a set large enough for every processor.
    for (int size = 1024; size <= (1 << 20) && n == 0; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) break;
        size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            n = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
            CPU_FREE(set);
            break;
        }
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) break;
    }
    if (n == 0) n = std::thread::hardware_concurrency();
    if (unsigned quota = detail::cgroup_cpu_limit(""); quota != 0 && (n == 0 || quota < n)) n = quota;
    return std::max(n, 1u);
}

Runtime* Runtime::create(unsigned threads, std::string* error) {
    if (threads == 0) threads = processors();
    Runtime* rt = nullptr;
    try {
        rt = new Runtime();
        rt->pid_ = process_id();
        for (unsigned i = 0; i < threads; ++i) {
            rt->contexts_.push_back(std::make_unique<asio::io_context>(1));
            // The poller (its descriptors) now, not when a call first needs it.
            asio::use_service<asio::detail::reactor>(*rt->contexts_.back());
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
        if (error) *error = e.code().message() + " (os error " + std::to_string(e.code().value()) + ")";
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
    std::lock_guard<common::sync::ForkMutex> lock(mu_);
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
    static common::sync::ForkOnce<unsigned> n;
    return n.get([] {
        unsigned cpus = processors();
        return cpus < 2 ? 0u : std::max(1u, cpus / 4);
    });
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
        if (wait_hook && wait_hook->sleeps()) {
            // A hook to serve but no event descriptor to be woken through:
            // watch the hook's descriptor alone, a short sleep at a time.
            pollfd fds[1] = {{wait_hook->descriptor(), POLLIN, 0}};
            if (::poll(fds, 1, kSleepMs) > 0 && wait_hook) wait_hook->poll();
            continue;
        }
        io.run_one();
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace detail

std::uint64_t lost_wakeups() { return detail::lost.load(std::memory_order_relaxed); }

}  // namespace common::runtime
