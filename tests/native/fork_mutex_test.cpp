// The fork-aware mutex: a lock another thread holds at a fork is free in
// the child (and still held in the parent); within one process it excludes
// as a mutex does.
#include "common/sync/fork_mutex.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using common::sync::ForkMutex;

TEST(ForkMutex, ExcludesWithinAProcess) {
    ForkMutex mu;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                std::lock_guard<ForkMutex> lock(mu);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 400000);
}

// Forks while `holder` holds `mu`; the child takes the lock twice (once
// from a thread of its own, which waits for the first) and exits 0, or is
// killed by its alarm after 10 s. Returns the child's exit status.
int child_status_forked_while_held(ForkMutex& mu, bool fork_twice) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        if (fork_twice) {
            // A grandchild of the holder's process: the lock is free there too.
            pid_t inner = ::fork();
            if (inner != 0) {
                int status = 0;
                ::waitpid(inner, &status, 0);
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
            }
            ::alarm(10);
        }
        mu.lock();
        std::atomic<bool> got{false};
        std::thread other([&] {
            std::lock_guard<ForkMutex> lock(mu);
            got = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool early = got;
        mu.unlock();
        other.join();
        ::_exit(!early && got ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(ForkMutex, ALockHeldByAnotherThreadAtTheForkIsFreeInTheChild) {
    for (bool fork_twice : {false, true}) {
        ForkMutex mu;
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            std::lock_guard<ForkMutex> lock(mu);
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!held) std::this_thread::yield();
        int status = child_status_forked_while_held(mu, fork_twice);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork twice: " << fork_twice << ", status " << status;
        // In the parent the holder still holds it.
        EXPECT_FALSE(mu.try_lock());
        release = true;
        holder.join();
        EXPECT_TRUE(mu.try_lock());
        mu.unlock();
    }
}

}  // namespace
