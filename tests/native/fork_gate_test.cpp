// The fork gate: a fork waits until another thread inside a section (or
// holding a gated mutex) has left it, a fork from inside a section of the
// forking thread's own does not wait for itself, and a thread that used
// OpenSSL inside sections frees its OpenSSL state inside one as it ends.
// Once the library's exit clean-up closed the gate, forks still work and
// give their children an open gate. The fork hooks: a fork's parent and
// child handlers run the hooks whose prepare ran, and a registration with no
// room left is loud.
#include "common/sync/fork.hpp"
#include "common/sync/fork_gate.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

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

// Once the library's exit clean-up has closed the gate (for good), a fork
// still works, by the thread that closed it or another, and the child's gate
// is open: a child forked from an exit handler makes calls of its own. In
// the process itself, a thread that reaches the gate is let in at once with
// the libraries closed to it (a host may join it), while the thread that
// closed it may still use them; one that ends finds no closed gate in its
// way.
TEST(ForkGate, AfterTheExitsClosureForksWorkAndThreadsStillEnd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);  // a fork or a join that hangs ends the child here
        std::atomic<bool> was_used{false}, ends{false};
        std::thread used([&] {
            { ForkGate::Section gate; }
            was_used = true;
            while (!ends) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!was_used) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ForkGate::exit_cleanup_begins();  // as OpenSSL's exit clean-up begins
        bool usable_here = ForkGate::Section().usable();
        bool usable_there = true, nested_there = true;
        std::thread([&] {
            ForkGate::Section gate;
            ForkGate::Section nested;
            usable_there = gate.usable();
            nested_there = nested.usable();
        }).join();
        ends = true;
        used.join();
        // The child makes a thread of its own that enters a section.
        auto fork_here = [] {
            pid_t child = ::fork();
            if (child == 0) {
                ::alarm(5);
                std::thread([] { ForkGate::Section gate; }).join();
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        bool by_me = fork_here();
        bool by_another = false;
        std::thread([&] { by_another = fork_here(); }).join();
        ::_exit(usable_there || nested_there ? 2 : !usable_here ? 5 : !by_me ? 3 : !by_another ? 4 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (exit 2: another thread was let use the libraries; 5: the thread that closed "
        << "the gate was not; 3: a fork by the thread that closed it failed; 4: by another; signal 14: a fork or a "
        << "join hung)";
}

// A thread held inside a section for good (blocked inside the library on a
// file that never opens) does not hold a fork for good: after a few seconds
// the fork goes on. Its child finds the libraries closed to every thread,
// for good (their locks may be held there by the thread left behind), and a
// thread of its own still ends; so does a grandchild. The parent's gate
// opens as usual.
TEST(ForkGate, AForkGoesOnPastAThreadHeldInsideASection) {
    std::atomic<bool> inside{false}, release{false};
    std::thread held([&] {
        ForkGate::Section gate;
        inside = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inside) std::this_thread::yield();
    ::alarm(60);  // a fork that waited for good would end the run here
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        bool closed_here = !ForkGate::Section().usable() && ForkGate::forked_past_a_section();
        bool closed_there = false;
        std::thread([&] { closed_there = !ForkGate::Section().usable(); }).join();
        pid_t grandchild = ::fork();
        if (grandchild == 0) ::_exit(!ForkGate::Section().usable() && ForkGate::forked_past_a_section() ? 0 : 1);
        int status = 0;
        ::waitpid(grandchild, &status, 0);
        bool closed_below = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::_exit(!closed_here ? 2 : !closed_there ? 3 : !closed_below ? 4 : 0);
    }
    ::alarm(0);
    release = true;
    held.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (exit 2: the libraries were open to the child's thread; 3: to another thread "
        << "of it; 4: to its child; signal 14: a thread's end hung)";
    EXPECT_FALSE(ForkGate::forked_past_a_section());
    EXPECT_TRUE(ForkGate::Section().usable());
    std::atomic<bool> left{true};
    status = fork_and_report(left);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A hook registered while a fork is under way (here by another hook's
// prepare, as a registration on another thread could complete meanwhile)
// takes part from the next fork on: a parent or child handler of a hook
// whose prepare did not run would undo what was never done (unlock a mutex
// it never locked, say).
std::atomic<bool> late_prepared{false};
std::atomic<int> late_parents{0};
std::atomic<int> late_unprepared{0};

void late_prepare() { late_prepared = true; }
void late_parent() {
    if (!late_prepared.exchange(false)) ++late_unprepared;
    ++late_parents;
}
void late_child() {
    if (!late_prepared.exchange(false)) ::_exit(2);
}
void registers_late() {
    static bool done = false;
    if (!std::exchange(done, true)) common::sync::at_fork({&late_prepare, &late_parent, &late_child});
}

TEST(ForkHooks, AHookRegisteredDuringAForkTakesPartFromTheNextOn) {
    common::sync::at_fork({&registers_late, nullptr, nullptr});
    std::atomic<bool> left{true};
    for (int parents : {0, 1}) {
        int status = fork_and_report(left);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "fork " << parents + 1 << ": status " << status << " (2: a child handler without its prepare)";
        EXPECT_EQ(late_parents.load(), parents);
        EXPECT_EQ(late_unprepared.load(), 0);
    }
}

std::atomic<int> stopped_by{0};
template <int N>
void stop_nothing() {
    stopped_by = N;  // a body of its own, so an address of its own
}

// A registration with no room left ends the process, saying which: a fork
// hook or a thread clean-up dropped in silence would fail much later (at a
// fork, at a thread's end), obscurely.
TEST(ForkGateDeathTest, ARegistrationWithNoRoomLeftAbortsSayingWhich) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*fill)();
        const char* says;
    };
    const Case cases[] = {
        {"fork hooks",
         [] {
             for (int i = 0; i < 64; ++i) common::sync::at_fork({});
         },
         "fatal: common::sync::at_fork: no room"},
        {"thread clean-ups",
         [] {
             for (auto stop : {&stop_nothing<1>, &stop_nothing<2>, &stop_nothing<3>, &stop_nothing<4>,
                               &stop_nothing<5>})
                 ForkGate::on_thread_exit(stop);
         },
         "fatal: common::sync::ForkGate::on_thread_exit: no room"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.fill(), c.says);
    }
}

}  // namespace
