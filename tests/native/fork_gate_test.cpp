// The fork gate: a fork waits until another thread inside a section (or
// holding a gated mutex) has left it, a fork from inside a section of the
// forking thread's own does not wait for itself, and a thread that used
// OpenSSL inside sections frees its OpenSSL state inside one as it ends.
#include "common/sync/fork_gate.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using common::sync::ForkGate;
using common::sync::GatedMutex;

// The child's exit status (it exits 0 when `left` is already set there).
int fork_and_report(const std::atomic<bool>& left) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(left.load() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(ForkGate, AForkWaitsForAnotherThreadToLeaveItsSection) {
    GatedMutex mu;
    for (bool by_mutex : {false, true}) {
        std::atomic<bool> inside{false}, left{false};
        std::thread holder([&] {
            auto work = [&] {
                inside = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                left = true;  // still inside: set before the fork can begin
            };
            if (by_mutex) {
                std::lock_guard<GatedMutex> lock(mu);
                work();
            } else {
                ForkGate::Section gate;
                ForkGate::Section nested;  // sections nest on one thread
                work();
            }
        });
        while (!inside) std::this_thread::yield();
        int status = fork_and_report(left);
        holder.join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "by mutex: " << by_mutex << ", status " << status;
    }
}

TEST(ForkGate, AForkFromInsideASectionDoesNotWaitForItself) {
    ::alarm(10);  // a fork that waited for itself would end the run here
    std::atomic<bool> left{true};
    {
        ForkGate::Section gate;
        int status = fork_and_report(left);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The gate is open again: another thread's section and a fork.
    std::thread([] { ForkGate::Section gate; }).join();
    int status = fork_and_report(left);
    ::alarm(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
