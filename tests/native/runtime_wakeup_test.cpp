// Lost wake-ups: a blocking caller that sleeps on its wait hook must be woken
// by whoever hands work to its task from another thread. A sleep that runs
// out its time although work was waiting, or while its hook came to wait on
// something else with nothing said, is counted by the runtime, and any
// native test that causes one fails (the check below runs after every test
// binary run, which ctest makes one per test).
#include "common/runtime/runtime.hpp"

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <poll.h>
#include <unistd.h>

using namespace common::runtime;
using namespace std::chrono_literals;

namespace {

// Lost wake-ups that a test here causes on purpose.
std::uint64_t deliberate = 0;

class NoLostWakeups final : public ::testing::Environment {
public:
    void SetUp() override { start_ = lost_wakeups(); }
    void TearDown() override {
        EXPECT_EQ(lost_wakeups() - start_, deliberate)
            << "a blocking caller slept out its time although work had been handed to it";
    }

private:
    std::uint64_t start_ = 0;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new NoLostWakeups);

RuntimeSlot slot(1);

// A hook that lets the caller sleep on nothing but its waker.
struct SleepOnWaker final : WaitHook {
    bool poll() override { return false; }
    int descriptor() override { return -1; }
    bool sleeps() override { return true; }
};

// Runs a task that waits on a timer of its caller's context, sleeping on
// its hook; another thread ends the wait (with or without waking it; with
// `held_up`, it is held up between its post and its wake for longer than a
// caller's sleep, as a busy machine may hold it).
bool end_wait_from_another_thread(bool send_wake, bool held_up = false) {
    Runtime* r = slot.get(nullptr);
    EXPECT_NE(r, nullptr);
    auto task = [send_wake, held_up]() -> asio::awaitable<bool> {
        SleepOnWaker hook;
        set_wait_hook(&hook);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
        Waker* w = current_waker();
        std::thread other([&] {
            std::this_thread::sleep_for(5ms);
            if (send_wake) begin_hand_over(w);
            asio::post(t.get_executor(), [&t] { t.cancel(); });
            if (held_up) std::this_thread::sleep_for(60ms);
            if (send_wake) end_hand_over(w);
        });
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        other.join();
        clear_wait_hook(&hook);
        co_return ec == asio::error::operation_aborted;
    };
    return run_blocking(*r, task());
}

}  // namespace

TEST(RuntimeWakeups, AWakeSentWithTheWorkLosesNone) {
    std::uint64_t before = lost_wakeups();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(end_wait_from_another_thread(true));
    EXPECT_EQ(lost_wakeups(), before);
}

TEST(RuntimeWakeups, AHandOverHeldUpBeforeItsWakeIsNotCounted) {
    std::uint64_t before = lost_wakeups();
    EXPECT_TRUE(end_wait_from_another_thread(true, true));
    EXPECT_EQ(lost_wakeups(), before);
}

TEST(RuntimeWakeups, WorkHandedOverWithoutAWakeIsCounted) {
    std::uint64_t before = lost_wakeups();
    EXPECT_TRUE(end_wait_from_another_thread(false));
    std::uint64_t caused = lost_wakeups() - before;
    EXPECT_EQ(caused, 1u);
    deliberate += caused;
}

TEST(RuntimeWakeups, AHandoffPostsAndWakesInOneStep) {
    Runtime* r = slot.get(nullptr);
    ASSERT_NE(r, nullptr);
    std::uint64_t before = lost_wakeups();
    auto task = []() -> asio::awaitable<int> {
        SleepOnWaker hook;
        set_wait_hook(&hook);
        int got = 0;
        for (int i = 0; i < 20; ++i) {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [](auto handler) {
                    // Made here, on the waiting thread; completed elsewhere.
                    auto h = std::make_shared<Handoff<decltype(handler)>>(std::move(handler));
                    std::thread([h] {
                        std::this_thread::sleep_for(1ms);
                        std::move(*h).complete();
                    }).detach();
                },
                asio::use_awaitable);
            ++got;
        }
        clear_wait_hook(&hook);
        co_return got;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_blocking(*r, task()), 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(lost_wakeups(), before);
}

namespace {

// A hook whose descriptor another thread changes, and wakes the caller for,
// while the caller is between reading the descriptor and falling asleep on
// it (the transport's `Shard::set_watch` does so whenever curl asks for
// another socket or direction). The other thread's change makes the new
// descriptor ready at once; the old one never is.
struct SwitchedWhileReading final : WaitHook {
    int old_fd = -1;
    int new_fd = -1;
    int new_writer = -1;
    bool send_wake = true;
    std::atomic<Waker*> waker{nullptr};
    std::atomic<int> current{-1};
    bool switched = false;
    std::function<void()> done;

    bool poll() override {
        pollfd p{current.load(), POLLIN, 0};
        if (!done || ::poll(&p, 1, 0) <= 0) return false;
        auto d = std::move(done);
        done = nullptr;
        d();
        return true;
    }
    int descriptor() override {
        int fd = current.load(std::memory_order_seq_cst);
        if (!switched) {
            switched = true;
            std::thread([this] {
                current.store(new_fd, std::memory_order_seq_cst);
                char c = 1;
                (void)::write(new_writer, &c, 1);
                if (send_wake) wake(waker);
            }).join();
        }
        return fd;
    }
    bool sleeps() override { return true; }
};

// How long a caller waited for the switched descriptor's readiness (a
// watchdog makes the old descriptor ready after 5 s, so that a caller left
// asleep on it still returns).
std::chrono::steady_clock::duration wait_through_a_switch(bool send_wake) {
    Runtime* r = slot.get(nullptr);
    EXPECT_NE(r, nullptr);
    int a[2], b[2];
    EXPECT_EQ(::pipe(a), 0);
    EXPECT_EQ(::pipe(b), 0);
    SwitchedWhileReading hook;
    hook.old_fd = a[0];
    hook.new_fd = b[0];
    hook.new_writer = b[1];
    hook.send_wake = send_wake;
    hook.current = a[0];
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + 5s;
        std::uint64_t last = 0;
        for (int i = 0; !finished && std::chrono::steady_clock::now() < until; ++i) {
            std::this_thread::sleep_for(10ms);
            // Looks as the transport's backstop does, every 300 ms, at what
            // the caller sleeps on against what its hook waits for.
            if (i % 30 == 29 && hook.waker) last = look_at_sleeper(hook.waker, hook.current.load(), POLLIN, last);
        }
        char c = 1;
        (void)::write(a[1], &c, 1);
    });
    auto task = [&]() -> asio::awaitable<void> {
        hook.waker = current_waker();
        set_wait_hook(&hook);
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                hook.done = [h] {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, std::move(*h));
                };
            },
            asio::use_awaitable);
        clear_wait_hook(&hook);
    };
    auto start = std::chrono::steady_clock::now();
    run_blocking(*r, task());
    auto took = std::chrono::steady_clock::now() - start;
    finished = true;
    watchdog.join();
    for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
    return took;
}

}  // namespace

TEST(RuntimeWakeups, ADescriptorChangedAsTheCallerFallsAsleepWakesIt) {
    std::uint64_t before = lost_wakeups();
    for (int i = 0; i < 4; ++i) EXPECT_LT(wait_through_a_switch(true), 1s);
    EXPECT_EQ(lost_wakeups(), before);
}

TEST(RuntimeWakeups, ADescriptorChangedWithoutAWakeIsCounted) {
    // Nothing says the hook changed: a look from another thread finds the
    // caller asleep on the old descriptor twice in a row, counts the wake-up
    // lost and wakes it, well before the watchdog.
    std::uint64_t before = lost_wakeups();
    EXPECT_LT(wait_through_a_switch(false), 4s);
    std::uint64_t caused = lost_wakeups() - before;
    EXPECT_EQ(caused, 1u);
    deliberate += caused;
}
