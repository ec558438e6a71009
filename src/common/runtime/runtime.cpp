#include "common/runtime/runtime.hpp"

#include "common/sync/cpu_relax.hpp"
#include "common/sync/fork.hpp"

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

// A sleep's serial, descriptor and events in one word (see Waker::slept).
inline std::uint64_t sleep_word(std::uint16_t serial, int fd, short events) {
    return std::uint64_t(serial) << 48 | std::uint64_t(std::uint32_t(fd)) << 16 | std::uint16_t(events);
}

// A blocking caller's means of being woken while it sleeps on its hook's
// descriptor: an event descriptor, written only while the caller sleeps.

struct Waker {
    int fd = -1;
    std::atomic<bool> sleeping{false};
    // While the thread sleeps on its hook: that sleep's serial, descriptor
    // and events in one word (read whole by `look_at_sleeper`); else 0.
    std::atomic<std::uint64_t> slept{0};
    std::uint16_t sleeps = 0;
    // Hand-overs from other threads: in the low 32 bits those between their
    // post and their wake, in the high 32 bits how many have begun (a
    // sleep's end compares the two halves it read with what it reads later).
    std::atomic<std::uint64_t> handing{0};

    // The descriptor, made on first use; -1 while none can be made. It is
    // set before a pointer to the waker is ever handed out, and never
    // changes after that (in this process).
    int get() {
        if (fd < 0) fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return fd;
    }
};

namespace {

// The runtime whose worker the current thread is, if any, and its index.
thread_local const Runtime* current_worker = nullptr;
thread_local unsigned current_index = 0;
// The runtime the thread works for (see current()).
thread_local Runtime* current_runtime = nullptr;

// A blocking caller's own state: the context its tasks run on (see
// `run_blocking`) and its waker. Other threads reach it after the caller's
// call has returned: Asio's operations that ran on a worker end on it (a
// backoff timer's completion destroys its copy of the caller's executor,
// which tracks work, after posting the handler the caller may already have
// run to the end of its call), a hand-over wakes its waker after posting,
// a transfer left to a worker keeps the waker of the caller that began it.
// So a state is never freed: when its thread ends it goes to a process-wide
// list, from which the next thread that blocks takes it. What comes late to
// a state in use by another thread is harmless: the guard keeps its
// context's work count above zero, so a late decrement (always of a count
// its own operation raised on that context) never stops it; a late wake is
// a spurious one, which every sleep tolerates; a hand-over's count goes up
// and down in pairs. No handler of an ended call is left queued on the
// context: a call ends only when its task has, with nothing of it still
// waiting, exactly as between two calls on one thread. The states in use or
// kept number at most the callers that ever blocked at once.
struct CallerState {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    asio::io_context io{1};
    Guard guard{io.get_executor()};
    Waker waker;
    // The process that made it: a forked child leaves its parent's alone.
    std::uint32_t generation = common::sync::fork_generation();
    bool busy = false;
    CallerState* next_free = nullptr;
    CallerState* next_made = nullptr;
};

// The states kept for reuse and every state made, under `mu`. A forked child
// reuses none of its parent's (their threads are not there, and their
// contexts' locks may have been held at the fork): it empties the list of
// those kept, closes its copies of their event descriptors (the parent's
// descriptors too: a wake through one would reach the parent), and never
// touches their contexts. That is the one way these differ from the fork
// gate's per-thread records, which a child does reuse (a record is two
// words that the child resets): one list type for both would need a policy
// for it, so each keeps its own short list.
struct CallerStates {
    std::mutex mu;
    CallerState* free = nullptr;
    CallerState* made = nullptr;
    pthread_key_t key{};
    bool have_key = false;
};
constinit CallerStates caller_states;

thread_local CallerState* mine = nullptr;

// The key's destructor, on the ending thread.
void give_back(void* p) {
    auto* s = static_cast<CallerState*>(p);
    if (mine == s) mine = nullptr;
    // A forked child's thread may still name its parent's state: left alone.
    if (!s || s->generation != common::sync::fork_generation()) return;
    std::lock_guard<std::mutex> lock(caller_states.mu);
    s->next_free = caller_states.free;
    caller_states.free = s;
}

void states_prepare_fork() { caller_states.mu.lock(); }
void states_parent_after_fork() { caller_states.mu.unlock(); }
void states_child_after_fork() {
    for (CallerState* s = caller_states.made; s; s = s->next_made) {
        if (s->waker.fd >= 0) ::close(s->waker.fd);
        s->waker.fd = -1;
    }
    caller_states.free = nullptr;
    caller_states.mu.unlock();
}

// The key whose destructor hands a state back when its thread ends, and the
// fork handlers, made when the code is loaded (a static's guard, left held by
// another thread at a fork, would hold up the child). Without a key (the
// system's keys all taken), a state is kept by its thread to the end and then
// left unused: memory, never a fault.
[[maybe_unused]] const bool caller_states_ready = [] {
    common::sync::at_fork({&states_prepare_fork, &states_parent_after_fork, &states_child_after_fork});
    caller_states.have_key = pthread_key_create(&caller_states.key, &give_back) == 0;
    return true;
}();

bool exit_hook() { return caller_states.have_key; }

// The calling thread's state, if it has one of this process.
CallerState* own_state() {
    CallerState* s = mine;
    return s && s->generation == common::sync::fork_generation() ? s : nullptr;
}

// The calling thread's state, taken from the list or made on first use (a
// new one in a forked child).
CallerState& caller_state() {
    if (CallerState* s = own_state()) return *s;
    bool hook = exit_hook();
    CallerState* s = nullptr;
    {
        std::lock_guard<std::mutex> lock(caller_states.mu);
        if ((s = caller_states.free)) caller_states.free = s->next_free;
    }
    if (!s) {
        s = new CallerState();
        std::lock_guard<std::mutex> lock(caller_states.mu);
        s->next_made = caller_states.made;
        caller_states.made = s;
    }
    s->next_free = nullptr;
    mine = s;
    // Handed back when the thread ends; a destructor that blocks again after
    // that takes one again, and hands it back in the key's next round.
    if (hook) pthread_setspecific(caller_states.key, s);
    return *s;
}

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
Waker* current_waker() {
    CallerState* s = own_state();
    return s && s->busy && s->waker.get() >= 0 ? &s->waker : nullptr;
}

void wake(Waker* w) {
    if (w && w->sleeping.load(std::memory_order_seq_cst)) {
        std::uint64_t one = 1;
        ssize_t n = ::write(w->fd, &one, sizeof one);
        (void)n;  // a full counter already wakes the reader
    }
}

void begin_hand_over(Waker* w) {
    if (w) w->handing.fetch_add((std::uint64_t(1) << 32) | 1, std::memory_order_seq_cst);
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
        rt->pid_ = ::getpid();
        rt->generation_ = common::sync::fork_generation();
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

bool Runtime::forked() const { return common::sync::fork_generation() != generation_; }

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
// How long a caller sleeps on its hook's descriptor before it looks at its
// own context again, when that context has timers of its own (they run only
// then). A context without a reactor has no timers: its caller sleeps until
// it is woken, since whoever hands its task work wakes it.
constexpr int kSleepMs = 20;
std::atomic<unsigned> spinning{0};
// Callers inside `run_blocking`: when more of them wait than may wait awake,
// none does (replies wake them anyway, and a waiting thread that spins takes
// a processor from one with work to do).
std::atomic<unsigned> callers{0};
std::atomic<std::uint64_t> lost{0};

// Whether the caller's context can hold timers of its own: Asio gives a
// context a reactor when its first timer or socket is made. The transport's
// waits are timers on the workers, so a caller's context normally has none.
bool has_timers(asio::io_context& io) { return asio::has_service<asio::detail::reactor>(io); }

unsigned max_spinning() {
    static common::sync::ForkOnce<unsigned> n;
    return n.get([] {
        unsigned cpus = processors();
        return cpus < 2 ? 0u : std::max(1u, cpus / 4);
    });
}
}  // namespace

void run_blocking_void(Runtime& rt, asio::awaitable<void> task) {
    const char* nested = "cannot block on the asynchronous runtime from inside a task that runs on it";
    if (rt.on_worker_thread()) throw NestedRunError(nested);
    CallerState& me = caller_state();
    if (me.busy) throw NestedRunError(nested);
    asio::io_context& io = me.io;
    struct Scope {
        Runtime* saved;
        CallerState& me;
        Scope(Runtime* rt, CallerState& s) : saved(current_runtime), me(s) {
            current_runtime = rt;
            me.busy = true;
        }
        ~Scope() {
            current_runtime = saved;
            me.busy = false;
            WaitHook* h = wait_hook;
            wait_hook = nullptr;
            if (h) h->detach();
        }
    } scope(&rt, me);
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
                for (int i = 0; i < 16; ++i) common::sync::cpu_relax();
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
        int efd = wait_hook && wait_hook->sleeps() ? me.waker.get() : -1;
        if (efd >= 0) {
            // Asleep first, then the descriptor read: a hook that changes its
            // descriptor or events after this wakes the caller (its `wake`
            // finds it asleep), and one that changed them before is read here.
            // Read the other way round, a change in between would find the
            // caller awake, wake nobody, and leave it asleep on what it no
            // longer waits for.
            me.waker.sleeping.store(true, std::memory_order_seq_cst);
            int fd = wait_hook->descriptor();
            short events = wait_hook->events();
            if (io.poll_one()) {
                me.waker.sleeping.store(false, std::memory_order_relaxed);
                continue;
            }
            // A negative descriptor is ignored by poll.
            pollfd fds[2] = {{efd, POLLIN, 0}, {fd, events, 0}};
            // A serial that is never 0, so that the word is not either.
            if (++me.waker.sleeps == 0) me.waker.sleeps = 1;
            me.waker.slept.store(sleep_word(me.waker.sleeps, fd, events), std::memory_order_seq_cst);
            int n = ::poll(fds, 2, has_timers(io) ? kSleepMs : -1);
            // Read while the caller still counts as asleep (see below).
            std::uint64_t handing = n == 0 ? me.waker.handing.load(std::memory_order_seq_cst) : 0;
            // What the hook waits on as the sleep ends, looked at while the
            // caller still counts as asleep: a change made after this look
            // finds the caller awake and owes it no wake; one the look sees
            // owed one, and a wake sent for it before the caller is marked
            // awake below is in the event descriptor when that is read.
            int now_fd = fd;
            short now_events = events;
            if (n == 0) {
                now_fd = wait_hook->descriptor();
                now_events = wait_hook->events();
            }
            me.waker.slept.store(0, std::memory_order_seq_cst);
            me.waker.sleeping.store(false, std::memory_order_seq_cst);
            if (n == 0) {
                // Work found now came late, not lost, when its hand-over was
                // between its post and its wake as the sleep ran out (its
                // thread held up, on a busy machine: `handing` counts it),
                // began after that (the count of begun ones moved), or ended
                // after the sleep ran out but while the caller still counted
                // as asleep (its wake is in the event descriptor, read here
                // so that it cuts no later sleep short). A hand-over that
                // ended before `handing` was read saw the caller asleep and
                // wrote its wake first.
                std::uint64_t count;
                bool woken_late = ::read(efd, &count, sizeof count) > 0;
                if (io.poll_one()) {
                    bool late = woken_late || (handing & 0xffffffffu) != 0 ||
                                (me.waker.handing.load(std::memory_order_seq_cst) >> 32) != (handing >> 32);
                    // Work was waiting although nothing woke the caller.
                    if (!late) lost.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                // The hook came to wait on another descriptor, or for other
                // events, than the ones slept on: a wake-up lost, unless the
                // wake that said so came late (after the sleep ran out, while
                // the caller still counted as asleep).
                if (now_fd != fd || (now_fd >= 0 && now_events != events)) {
                    if (!woken_late) lost.fetch_add(1, std::memory_order_relaxed);
                    wait_hook->poll();
                    continue;
                }
                // The descriptor ready for what the hook waits for, which the
                // sleep did not wait for: served now, and counted.
                if (fd >= 0 && wait_hook) {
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

std::uint64_t look_at_sleeper(Waker* w, int fd, short events, std::uint64_t last) {
    if (!w) return 0;
    std::uint64_t now = w->slept.load(std::memory_order_seq_cst);
    if (now == 0 || (now & ((std::uint64_t(1) << 48) - 1)) == (sleep_word(0, fd, events))) return 0;
    if (now == last) {
        detail::lost.fetch_add(1, std::memory_order_relaxed);
        wake(w);
    }
    return now;
}

std::uint64_t sleep_of(Waker* w) { return w ? w->slept.load(std::memory_order_seq_cst) : 0; }

std::uint64_t lost_wakeups() { return detail::lost.load(std::memory_order_relaxed); }

}  // namespace common::runtime
