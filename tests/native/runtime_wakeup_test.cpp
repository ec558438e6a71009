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
#include <vector>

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

// Waits, on another thread, until the waker's caller sleeps on its hook in
// a sleep other than `not_this`, and returns that sleep's token; 0 when it
// has not within 30 s (a hang).
std::uint64_t next_sleep(Waker* w, std::uint64_t not_this = 0) {
    auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        std::uint64_t s = sleep_of(w);
        if (s != 0 && s != not_this) return s;
        if (std::chrono::steady_clock::now() > until) return 0;
        std::this_thread::yield();
    }
}

// Waits until the sleep `s` has ended (at most 30 s).
void until_woken(Waker* w, std::uint64_t s) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (sleep_of(w) == s && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// How another thread hands a sleeping caller its work.
enum class Handing {
    // Posts and wakes.
    woken,
    // Posts, then is held up until the caller's sleep has run out on its
    // own, then wakes (as a busy machine may hold a thread).
    held_up,
    // Posts and never wakes.
    unwoken,
};

struct Ended {
    bool aborted = false;
    // The post came while the caller was in the sleep it was handed in.
    bool within_one_sleep = false;
};

// Runs a task that waits on a timer of its caller's context, sleeping on
// its hook; once the caller sleeps, another thread ends the wait as `how`
// says.
Ended end_wait_from_another_thread(Handing how) {
    Runtime* r = slot.get(nullptr);
    EXPECT_NE(r, nullptr);
    Ended ended;
    auto task = [how, &ended]() -> asio::awaitable<bool> {
        SleepOnWaker hook;
        set_wait_hook(&hook);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
        Waker* w = current_waker();
        std::thread other([&] {
            std::uint64_t asleep = next_sleep(w);
            // Unwoken, in a sleep begun after the first has ended: a wake
            // left in the caller's event descriptor from before this run
            // (a late one, harmless) has been read by then.
            if (how == Handing::unwoken) asleep = next_sleep(w, asleep);
            bool wakes = how != Handing::unwoken;
            if (wakes) begin_hand_over(w);
            asio::post(t.get_executor(), [&t] { t.cancel(); });
            ended.within_one_sleep = asleep != 0 && sleep_of(w) == asleep;
            if (how == Handing::held_up) until_woken(w, asleep);
            if (wakes) end_hand_over(w);
        });
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        other.join();
        clear_wait_hook(&hook);
        co_return ec == asio::error::operation_aborted;
    };
    ended.aborted = run_blocking(*r, task());
    return ended;
}

}  // namespace

TEST(RuntimeWakeups, HandOversThatWakeAreNeverCounted) {
    // Woken at once, or held up past the end of the caller's sleep (which
    // then finds the work on its own): neither is a wake-up lost.
    for (Handing how : {Handing::woken, Handing::held_up}) {
        std::uint64_t before = lost_wakeups();
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(end_wait_from_another_thread(how).aborted);
        EXPECT_EQ(lost_wakeups(), before) << (how == Handing::woken ? "woken" : "held up");
    }
}

TEST(RuntimeWakeups, WorkHandedOverWithoutAWakeIsCounted) {
    // Work posted within a sleep, with no wake, is counted once when the
    // sleep runs out. A post whose thread was held up past the sleep it saw
    // may be found by the caller awake (counted or not): tried again.
    bool caught = false;
    for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
        std::uint64_t before = lost_wakeups();
        Ended e = end_wait_from_another_thread(Handing::unwoken);
        std::uint64_t caused = lost_wakeups() - before;
        deliberate += caused;
        EXPECT_TRUE(e.aborted);
        EXPECT_LE(caused, 1u);
        if (e.within_one_sleep) {
            EXPECT_EQ(caused, 1u);
            caught = true;
        }
    }
    EXPECT_TRUE(caught) << "no post came within a sleep of the caller";
}

TEST(RuntimeWakeups, AHandoffPostsAndWakesInOneStep) {
    Runtime* r = slot.get(nullptr);
    ASSERT_NE(r, nullptr);
    std::uint64_t before = lost_wakeups();
    auto task = []() -> asio::awaitable<int> {
        SleepOnWaker hook;
        set_wait_hook(&hook);
        std::vector<std::thread> threads;
        int got = 0;
        for (int i = 0; i < 20; ++i) {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
                [&threads](auto handler) {
                    // Made here, on the waiting thread; completed elsewhere,
                    // once the caller sleeps.
                    auto h = std::make_shared<Handoff<decltype(handler)>>(std::move(handler));
                    threads.emplace_back([h, w = current_waker()] {
                        next_sleep(w);
                        std::move(*h).complete();
                    });
                },
                asio::use_awaitable);
            ++got;
        }
        for (auto& t : threads) t.join();
        clear_wait_hook(&hook);
        co_return got;
    };
    EXPECT_EQ(run_blocking(*r, task()), 20);
    EXPECT_EQ(lost_wakeups(), before);
}

namespace {

// When another thread changes the descriptor of the hook below (the
// transport's `Shard::set_watch` does so whenever curl asks for another
// socket or direction).
enum class SwitchAt {
    // While the caller is between reading the descriptor and falling asleep
    // on it.
    falling_asleep,
    // As the caller's sleep on it has run out its time (its context has a
    // timer, so it sleeps 20 ms at a time): at the caller's look at the hook
    // after that sleep, the one look it takes without asking the hook first
    // whether it may sleep.
    sleep_end,
};

// A hook whose descriptor another thread changes, and (unless told not to)
// wakes the caller for, at the moment `at` names. The other thread's change
// makes the new descriptor ready at once; the old one never is.
struct SwitchedWhileReading final : WaitHook {
    SwitchAt at = SwitchAt::falling_asleep;
    int old_fd = -1;
    int new_fd = -1;
    int new_writer = -1;
    bool send_wake = true;
    std::atomic<Waker*> waker{nullptr};
    std::atomic<int> current{-1};
    bool switched = false;
    // The caller's looks at the descriptor since it last asked `sleeps`.
    int looks = 0;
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
        ++looks;
        if (!switched && looks == (at == SwitchAt::falling_asleep ? 1 : 2)) {
            switched = true;
            std::thread([this] {
                current.store(new_fd, std::memory_order_seq_cst);
                char c = 1;
                (void)::write(new_writer, &c, 1);
                if (send_wake) wake(waker);
            }).join();
            // At a sleep's end the change came before the caller's look.
            if (at == SwitchAt::sleep_end) fd = current.load(std::memory_order_seq_cst);
        }
        return fd;
    }
    bool sleeps() override {
        looks = 0;
        return true;
    }
};

// A watchdog makes the old descriptor ready after this long, so that a
// caller left asleep on it still returns (a hang guard only).
constexpr auto kWatchdog = 30s;

// How long a caller waited for the switched descriptor's readiness.
std::chrono::steady_clock::duration wait_through_a_switch(bool send_wake, SwitchAt at = SwitchAt::falling_asleep) {
    Runtime* r = slot.get(nullptr);
    EXPECT_NE(r, nullptr);
    int a[2], b[2];
    EXPECT_EQ(::pipe(a), 0);
    EXPECT_EQ(::pipe(b), 0);
    SwitchedWhileReading hook;
    hook.at = at;
    hook.old_fd = a[0];
    hook.new_fd = b[0];
    hook.new_writer = b[1];
    hook.send_wake = send_wake;
    hook.current = a[0];
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + kWatchdog;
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
        // A timer of the caller's own context: its sleeps then run out.
        std::optional<asio::steady_timer> sliced;
        if (at == SwitchAt::sleep_end) sliced.emplace(co_await asio::this_coro::executor, 1h);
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
    // Woken by the switch's wake: the look finds nothing lost (a caller
    // left asleep on the old descriptor would be counted by it).
    std::uint64_t before = lost_wakeups();
    for (int i = 0; i < 4; ++i) EXPECT_LT(wait_through_a_switch(true), kWatchdog);
    EXPECT_EQ(lost_wakeups(), before);
}

TEST(RuntimeWakeups, ADescriptorChangedWithoutAWakeIsCounted) {
    // Nothing says the hook changed: a look from another thread finds the
    // caller asleep on the old descriptor twice in a row, counts the wake-up
    // lost and wakes it, before the watchdog.
    std::uint64_t before = lost_wakeups();
    EXPECT_LT(wait_through_a_switch(false), kWatchdog);
    std::uint64_t caused = lost_wakeups() - before;
    EXPECT_EQ(caused, 1u);
    deliberate += caused;
}

TEST(RuntimeWakeups, ADescriptorChangedAsASleepRunsOutIsCountedOnlyWithoutAWake) {
    // The change comes after the caller's sleep on the old descriptor ran
    // out, before the caller looks at its hook again: its wake, sent while
    // the caller still counts as asleep, reaches it late but reaches it;
    // without one the change is a wake-up lost.
    struct Row {
        bool send_wake;
        std::uint64_t lost;
    };
    for (Row row : {Row{true, 0}, Row{false, 1}}) {
        std::uint64_t before = lost_wakeups();
        EXPECT_LT(wait_through_a_switch(row.send_wake, SwitchAt::sleep_end), kWatchdog);
        std::uint64_t caused = lost_wakeups() - before;
        EXPECT_EQ(caused, row.lost) << (row.send_wake ? "woken" : "not woken");
        deliberate += caused;
    }
}
