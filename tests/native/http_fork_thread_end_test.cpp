// A thread that used OpenSSL through the transport ends while a fork lands,
// or while the process exits.
//
// Fork: OpenSSL's clean-up of the thread's state takes a process-wide lock,
// and a child forked while that lock is held would wait for it for good on
// its own first use of OpenSSL from a new thread. The transport frees the
// state inside a fork gate section, so the fork waits for the clean-up
// instead.
//
// Exit: OpenSSL's exit clean-up (run by `exit`, from its atexit handler)
// frees its locks and its threads' records without taking that lock; a
// thread still inside OpenSSL, or inside its own clean-up, then uses or frees
// what was freed already. The gate closes as that clean-up begins and waits
// for the threads inside sections, keeps the libraries closed to the others
// for good (letting them in at once, without them), and keeps a thread that
// ends later out of OpenSSL's clean-up (its own, and the key destructor
// OpenSSL would run in its place) without holding it up once OpenSSL's
// clean-up is over.
//
// The races are made certain here: this binary's own pthread_rwlock_wrlock
// and pthread_rwlock_unlock (found before the C library's by every library
// the binary loads) hold an ending thread inside its clean-up for a while,
// at its first write lock's release: before the release for a fork to land
// on the held lock, after it for an exit (OpenSSL's exit clean-up takes that
// lock once before it frees anything, so a thread holding it would hold the
// exit up by itself).
#include "common/sync/fork_gate.hpp"
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using LockFn = int (*)(pthread_rwlock_t*);

LockFn next_fn(std::atomic<LockFn>& slot, const char* name) {
    LockFn f = slot.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<LockFn>(::dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_release);
    }
    return f;
}
std::atomic<LockFn> real_wrlock{nullptr};
std::atomic<LockFn> real_unlock{nullptr};

// Where the ending thread is held: with the lock still written, just after
// its release, or nowhere (its write locks are only seen).
enum class Hold { kLockHeld, kLockReleased, kNowhere };
std::atomic<Hold> hold_at{Hold::kLockHeld};
constexpr auto kHold = std::chrono::milliseconds(300);

// Set on the test's thread once its own work is done: from then on it only
// ends (its thread-locals and keys' destructors run).
thread_local constinit bool ending = false;
thread_local constinit bool held_once = false;
thread_local constinit pthread_rwlock_t* written = nullptr;
// The thread has reached its hold; it is in it now; it took a write lock.
std::atomic<bool> holding{false};
std::atomic<bool> held{false};
std::atomic<bool> ending_wrote{false};

void hold() {
    held = true;
    holding = true;
    std::this_thread::sleep_for(kHold);
    held = false;
}

}  // namespace

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    int rc = next_fn(real_wrlock, "pthread_rwlock_wrlock")(lock);
    if (ending && rc == 0) {
        written = lock;
        ending_wrote = true;
    }
    return rc;
}

extern "C" int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
    LockFn unlock = next_fn(real_unlock, "pthread_rwlock_unlock");
    if (!ending || lock != written || held_once || hold_at.load() == Hold::kNowhere) return unlock(lock);
    held_once = true;
    if (hold_at.load() == Hold::kLockHeld) {
        hold();  // still held for writing: let the fork land now, if it can
        return unlock(lock);
    }
    int rc = unlock(lock);
    hold();  // inside the clean-up, the lock free: let the exit run on, if it can
    return rc;
}

namespace {

// Set in the parent once its fork returned, for the ending thread that
// waits for it after its clean-up: the rest of its end (the sanitizers' own
// thread teardown, which takes their locks and does nothing for a fork) must
// not be what a fork lands on.
std::atomic<bool> forked{true};
struct AfterCleanUp {
    ~AfterCleanUp() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!forked.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Starts a thread that uses OpenSSL inside a section and then ends; false
// when it is not held inside its OpenSSL clean-up within a few seconds (an
// OpenSSL whose clean-up takes no write lock, or a thread that does not run
// it).
bool start_ending_thread(std::thread& user, Hold at) {
    hold_at = at;
    holding = false;
    user = std::thread([] {
        // Made before the thread's first section: destroyed after its clean-up.
        thread_local AfterCleanUp after;
        (void)after;
        {
            common::sync::ForkGate::Section gate;
            ERR_clear_error();  // the thread's OpenSSL state, as a TLS call leaves it
        }
        ending = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!holding.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(HttpForkGate, AForkWaitsForAnEndingThreadsOpenSslCleanUp) {
    // The transport's set-up, which also names OpenSSL's clean-up to the gate.
    auto client = dezudad_http::HttpClient::create();
    ASSERT_TRUE(client);
    std::thread user;
    forked = false;
    bool is_held = start_ending_thread(user, Hold::kLockHeld);
    if (!is_held) {
        forked = true;
        user.join();
        FAIL() << "the ending thread was never held inside its OpenSSL clean-up";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);  // a child that waits for the parent's lock ends here
        std::thread([] { ERR_clear_error(); }).join();
        ::_exit(0);
    }
    forked = true;
    int status = 0;
    ::waitpid(pid, &status, 0);
    user.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << (WIFSIGNALED(status) ? "was stopped by its alarm" : "failed") << ", status " << status;
}

// Makes a thread's OpenSSL state, as a TLS call leaves it, for a thread that
// ends once OpenSSL's exit clean-up has begun: it runs no clean-up of its
// own, and OpenSSL's frees no other thread's error queue, so that state is
// left unfreed as the process ends (not a leak to report).
void use_openssl_ending_late() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler unfreed_at_exit;
#endif
    common::sync::ForkGate::Section gate;
    ERR_clear_error();
}

// The exit's child is this binary again, running this test alone: a process
// of its own from the start (a forked copy of this one would inherit its
// threads' memory without the threads, which the sanitizers' exit-time leak
// check would count as lost). It finds the pipe's end and its case here.
constexpr const char* kExitChild = "SDK_TEST_EXIT_CHILD";

// Its cases: a thread inside its clean-up as the exit begins, or one that
// ends (its thread-locals and keys' destructors about to run) once OpenSSL's
// exit clean-up has begun; a thread inside a section (a curl call, say) as
// the exit begins, with another that reaches the gate once OpenSSL's exit
// clean-up has begun (let in at once, the libraries closed to it); a host's thread pool, made before the first client,
// whose destructor joins a thread that used OpenSSL once that clean-up is
// over.
enum ExitCase : char { kInside = 'i', kLate = 'l', kSection = 's', kPool = 'p' };
ExitCase exit_case = kInside;
std::atomic<bool> exit_cleanup_began{false};
// Set by the thread that reaches the gate late: it was let use the
// libraries; it was let in at all.
std::atomic<bool> entered_late{false};
std::atomic<bool> passed_late{false};

// What the child saw, on this pipe: 'G' when no thread of its own is in
// OpenSSL's clean-up or inside a section as OpenSSL's exit clean-up begins,
// nor is let use the libraries in one after, and one that reaches the gate
// is let in at once (the pool's case: when its join did not wait).
int seen_fd = -1;
// Run by OpenSSL's exit clean-up (OPENSSL_atexit, registered before the
// transport's set-up: run after the gate's hook), before it frees anything.
void exit_cleanup_begins() {
    exit_cleanup_began = true;
    if (exit_case == kPool) return;
    bool bad = held.load();
    if (exit_case == kLate || exit_case == kSection) {
        std::this_thread::sleep_for(kHold);  // the late thread's chance to begin a clean-up, or to enter
        bad = bad || ending_wrote.load() || entered_late.load();
        if (exit_case == kSection && !passed_late.load()) bad = true;  // it waited at the gate
    }
    char seen = bad ? 'B' : 'G';
    (void)!::write(seen_fd, &seen, 1);
    if (bad) ::_exit(3);  // what follows would free that thread's state under it
}

// A host's pool of one thread that used OpenSSL through the gate; its
// destructor (registered with the exit's handlers before OpenSSL's: run
// after OpenSSL's exit clean-up) stops and joins it.
struct HostPool {
    std::atomic<bool> go{false};
    std::atomic<bool> used{false};
    std::atomic<bool> stop{false};
    std::thread worker{[this] {
        // Once the pool is made (its destructor registered before OpenSSL's
        // exit handler, which OpenSSL's first use registers).
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        use_openssl_ending_late();
        used = true;
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }};
    ~HostPool() {
        auto began = std::chrono::steady_clock::now();
        stop = true;
        worker.join();
        char seen = std::chrono::steady_clock::now() - began < std::chrono::seconds(3) ? 'G' : 'B';
        (void)!::write(seen_fd, &seen, 1);
    }
};

[[noreturn]] void exit_child(int fd, ExitCase c) {
    ::alarm(10);  // a child whose exit hangs ends here
    seen_fd = fd;
    exit_case = c;
    if (c == kPool) {
        static HostPool pool;  // before anything registers an exit handler
        pool.go = true;
        // Its thread is done with OpenSSL before the exit (one that reached
        // the gate after OpenSSL's exit clean-up began would wait there).
        while (!pool.used.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // OpenSSL's exit handler, then the probe; the transport's set-up then
    // registers the gate's exit handler after OpenSSL's, and its hook into
    // OpenSSL's exit clean-up after the probe (they run last in, first out).
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) ::_exit(5);
    if (OPENSSL_atexit(&exit_cleanup_begins) != 1) ::_exit(5);
    auto client = dezudad_http::HttpClient::create();
    if (!client) ::_exit(6);
    std::thread user;
    if (c == kInside) {
        bool is_held = start_ending_thread(user, Hold::kLockReleased);
        user.detach();
        if (!is_held) ::_exit(4);
    } else if (c == kLate) {
        hold_at = Hold::kNowhere;
        static std::atomic<bool> used{false};
        std::thread([] {
            use_openssl_ending_late();
            used = true;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!exit_cleanup_began.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ending = true;
        }).detach();
        // Its OpenSSL state made before the exit (after it, OpenSSL makes none).
        while (!used.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (c == kSection) {
        hold_at = Hold::kNowhere;
        std::thread([] {
            common::sync::ForkGate::Section gate;
            hold();  // as the exit begins
        }).detach();
        std::thread([] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!exit_cleanup_began.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            common::sync::ForkGate::Section gate;
            entered_late = gate.usable();
            passed_late = true;
        }).detach();
        while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(0);
}

TEST(HttpExitGate, OpenSslsExitCleanUpNeverMeetsAThreadsOwn) {
    if (const char* mark = std::getenv(kExitChild)) exit_child(std::atoi(mark), ExitCase(std::strchr(mark, ':')[1]));
    const ::testing::TestInfo* me = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + me->test_suite_name() + "." + me->name();
    struct Case {
        ExitCase c;
        const char* name;
    };
    for (auto [c, name] : {
             Case{kInside, "a thread inside its clean-up as the exit begins"},
             Case{kLate, "a thread that ends once OpenSSL's exit clean-up has begun"},
             Case{kSection, "a thread inside a section as the exit begins, another that reaches the gate later"},
             Case{kPool, "a host's pool, made before the first client, joins its thread after OpenSSL's exit clean-up"},
         }) {
        SCOPED_TRACE(name);
        int seen_pipe[2];
        ASSERT_EQ(::pipe(seen_pipe), 0);
        std::string mark = std::string(kExitChild) + "=" + std::to_string(seen_pipe[1]) + ":" + char(c);
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(mark.data());
        env.push_back(nullptr);
        char exe[] = "/proc/self/exe";
        char* argv[] = {exe, filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, seen_pipe[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);  // its own test report
        pid_t pid = 0;
        int spawned = ::posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(seen_pipe[1]);
        if (spawned != 0) {
            ::close(seen_pipe[0]);
            FAIL() << "posix_spawn: " << spawned;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        char seen = 0;
        bool reported = ::read(seen_pipe[0], &seen, 1) == 1;
        ::close(seen_pipe[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << " (exit 3: OpenSSL's exit clean-up met a thread inside OpenSSL or a section; "
            << "4: the thread was never held; 5: no OpenSSL exit handler; 6: no client; signal 14: the exit hung)";
        EXPECT_TRUE(reported && seen == 'G')
            << (c == kPool ? (reported ? "the join waited" : "the join never returned")
                           : (reported ? "they met" : "OpenSSL's exit clean-up never ran"));
    }
}

}  // namespace
