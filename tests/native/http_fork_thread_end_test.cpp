// A thread that used OpenSSL through the transport ends while a fork lands:
// OpenSSL's clean-up of the thread's state takes a process-wide lock, and a
// child forked while that lock is held would wait for it for good on its own
// first use of OpenSSL from a new thread. The transport frees the state
// inside a fork gate section, so the fork waits for the clean-up instead.
//
// The race is made certain here: this binary's own pthread_rwlock_wrlock and
// pthread_rwlock_unlock (found before the C library's by every library the
// binary loads) hold an ending thread inside its clean-up, with the write
// lock it took still held, until a fork has had ample time to land.
#include "common/sync/fork_gate.hpp"
#include "http/client.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// Set on the test's thread once its own work is done: from then on it only
// ends (its thread-locals and keys' destructors run).
thread_local constinit bool ending = false;
thread_local constinit pthread_rwlock_t* written = nullptr;
std::atomic<bool> holding{false};

}  // namespace

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    int rc = next_fn(real_wrlock, "pthread_rwlock_wrlock")(lock);
    if (ending && rc == 0) written = lock;
    return rc;
}

extern "C" int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
    if (ending && lock == written) {
        // Still held for writing: let the fork land now, if it can.
        written = nullptr;
        holding.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return next_fn(real_unlock, "pthread_rwlock_unlock")(lock);
}

namespace {

TEST(HttpForkGate, AForkWaitsForAnEndingThreadsOpenSslCleanUp) {
    // The transport's set-up, which also names OpenSSL's clean-up to the gate.
    auto client = dezudad_http::HttpClient::create();
    ASSERT_TRUE(client);
    holding = false;
    std::thread user([] {
        {
            common::sync::ForkGate::Section gate;
            ERR_clear_error();  // the thread's OpenSSL state, as a TLS call leaves it
        }
        ending = true;
    });
    // Bounded: an OpenSSL whose clean-up takes no write lock never holds it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!holding.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!holding.load()) {
        user.join();
        FAIL() << "the ending thread was never held inside its OpenSSL clean-up";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);  // a child that waits for the parent's lock ends here
        std::thread([] { ERR_clear_error(); }).join();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    user.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << (WIFSIGNALED(status) ? "was stopped by its alarm" : "failed") << ", status " << status;
}

}  // namespace
