// The runtime engine and the retry loop over a service of the test's own.
#include "common/runtime/runtime.hpp"
#include "http/retry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace common::runtime;
using namespace std::chrono_literals;

namespace {

common::runtime::RuntimeSlot slot(2);

Runtime& rt() {
    std::string err;
    Runtime* r = slot.get(&err);
    EXPECT_NE(r, nullptr) << err;
    return *r;
}

asio::awaitable<int> add_after(int a, int b) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return a + b;
}

asio::awaitable<int> throws() {
    throw std::runtime_error("boom");
    co_return 0;
}

}  // namespace

TEST(Runtime, RunsTasksWithTimersAndRethrows) {
    EXPECT_EQ(run_blocking(rt(), add_after(2, 3)), 5);
    EXPECT_THROW(run_blocking(rt(), throws()), std::runtime_error);
    EXPECT_FALSE(rt().forked());
    EXPECT_EQ(rt().threads(), 2u);
}

TEST(Runtime, SlotBuildsOnceUnderConcurrency) {
    RuntimeSlot s(1);
    std::vector<std::thread> ts;
    std::vector<Runtime*> got(16);
    for (int i = 0; i < 16; ++i) ts.emplace_back([&, i] { got[i] = s.get(nullptr); });
    for (auto& t : ts) t.join();
    for (Runtime* r : got) EXPECT_EQ(r, got[0]);
    EXPECT_EQ(s.peek(), got[0]);
}

TEST(Runtime, RefusesToBlockOnItsOwnWorker) {
    std::atomic<int> outcome{0};
    Runtime& r = rt();
    asio::co_spawn(r.executor(), [&]() -> asio::awaitable<void> {
        try {
            run_blocking(r, add_after(1, 1));
            outcome = 1;
        } catch (const NestedRunError&) {
            outcome = 2;
        }
        co_return;
    }, [](std::exception_ptr) {});
    for (int i = 0; i < 500 && outcome == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(outcome, 2);
}

TEST(Runtime, RefusesToBlockInsideABlockingRun) {
    Runtime& r = rt();
    auto nested = [&r]() -> asio::awaitable<int> {
        try {
            run_blocking(r, add_after(1, 1));
        } catch (const NestedRunError&) {
            co_return 1;
        }
        co_return 0;
    };
    EXPECT_EQ(run_blocking(r, nested()), 1);
    // The thread can block again once the run is over.
    EXPECT_EQ(run_blocking(r, add_after(3, 4)), 7);
}

TEST(Runtime, EndedThreadsLeaveTheirCallerStateToTheNext) {
    // A blocking caller's context and waker outlive its thread (late work of
    // its calls may still reach them) and go to the next thread that blocks:
    // threads one after another keep the descriptors flat.
    auto call = [] {
        run_blocking(rt(), []() -> asio::awaitable<void> {
            EXPECT_NE(current_waker(), nullptr);  // its event descriptor made
            EXPECT_EQ(co_await add_after(1, 1), 2);  // a timer of its own context
        }());
    };
    auto open_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
        return n;
    };
    std::thread(call).join();
    const int before = open_fds();
    for (int i = 0; i < 100; ++i) std::thread(call).join();
    EXPECT_EQ(open_fds(), before);
}

TEST(Runtime, ForkedChildBlocksOnCallerStatesOfItsOwn) {
    // The parent's threads keep taking and handing back caller states while
    // it forks: each child blocks on states of its own, on its thread and a
    // new one, and never hangs. (A child that took one of the parent's would
    // share its descriptors with the parent, its event descriptor and its
    // context's poller, and take the parent's events: the parent hangs.)
#if defined(__SANITIZE_ADDRESS__)
    // This sanitizer's allocator keeps its locks across a fork: a child forked
    // while another thread allocates can hang in its first allocation.
    GTEST_SKIP() << "fork while other threads allocate: not under AddressSanitizer";
#endif
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) std::thread([] { run_blocking(rt(), add_after(1, 1)); }).join();
    });
    for (int i = 0; i < 20; ++i) {
        pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        if (pid == 0) {
            ::alarm(10);
            RuntimeSlot own(1);
            Runtime* r = own.get(nullptr);
            bool ok = r && run_blocking(*r, add_after(2, 2)) == 4;
            std::thread([&] { ok = ok && run_blocking(*r, add_after(2, 3)) == 5; }).join();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
    }
    stop = true;
    churn.join();
}

TEST(Runtime, WaitHookRunsWhileTheCallerWaitsAndEndsWithTheRun) {
    // A task that waits on a worker's timer may leave a hook for its caller:
    // the hook lets the caller finish the wait itself (here by cancelling a
    // timer that would run for ten seconds), and it is gone after the run.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single processor: callers never wait awake";
    Runtime& r = rt();
    struct Hook final : WaitHook {
        asio::steady_timer* timer = nullptr;
        std::atomic<int> calls{0};
        int detached = 0;
        bool poll() override {
            if (calls.fetch_add(1) == 0) asio::post(timer->get_executor(), [this] { timer->cancel(); });
            return true;
        }
        int descriptor() override { return -1; }
        void detach() override { ++detached; }
    } st;
    auto task = [&]() -> asio::awaitable<bool> {
        asio::steady_timer t(r.context(0), std::chrono::seconds(10));
        st.timer = &t;
        set_wait_hook(&st);
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        clear_wait_hook(&st);
        co_return ec == asio::error::operation_aborted;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_blocking(r, task()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(st.calls.load(), 1);
    EXPECT_EQ(st.detached, 0);  // cleared by its task
    // Another thread's hook, or a stale one, never runs: the run detached it.
    int before = st.calls.load();
    auto leaves_hook = [&]() -> asio::awaitable<int> {
        set_wait_hook(&st);
        clear_wait_hook(nullptr);  // not the one set: stays
        co_return co_await add_after(1, 2);
    };
    EXPECT_EQ(run_blocking(r, leaves_hook()), 3);
    EXPECT_EQ(st.detached, 1);
    int during = st.calls.load();
    EXPECT_EQ(run_blocking(r, add_after(2, 2)), 4);
    EXPECT_EQ(st.calls.load(), during);
    EXPECT_GE(during, before);
}

TEST(Runtime, CallerSleepsOnTheHooksDescriptorAndIsWokenByOtherThreads) {
    // A caller that sleeps on its hook's descriptor wakes when it becomes
    // readable (the hook then serves it), and when another thread hands its
    // task a completion and wakes it; a replaced hook is detached.
    Runtime& r = rt();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct Hook final : WaitHook {
        int fd = -1;
        std::atomic<int> served{0};
        int detached = 0;
        bool poll() override {
            char c;
            if (::read(fd, &c, 1) != 1) return false;
            ++served;
            return true;
        }
        int descriptor() override { return fd; }
        bool sleeps() override { return true; }
        void detach() override { ++detached; }
    } first, second;
    first.fd = second.fd = fds[0];
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    auto task = [&]() -> asio::awaitable<int> {
        set_wait_hook(&first);
        set_wait_hook(&second);  // replaces (detaches) the first
        // Once the caller sleeps, the pipe gets a byte, which the hook
        // serves; once it sleeps again, another thread ends the wait and
        // wakes the caller.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
        Waker* w = current_waker();
        std::thread writer([&] {
            auto until = std::chrono::steady_clock::now() + 30s;
            // The caller's next sleep other than `not_this` (see sleep_of).
            auto asleep = [&](std::uint64_t not_this) {
                for (;;) {
                    std::uint64_t s = sleep_of(w);
                    if ((s != 0 && s != not_this) || std::chrono::steady_clock::now() > until) return s;
                    std::this_thread::yield();
                }
            };
            std::uint64_t first = asleep(0);
            EXPECT_EQ(::write(fds[1], "x", 1), 1);
            while (second.served == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            asleep(first);
            begin_hand_over(w);
            asio::post(t.get_executor(), [&t] { t.cancel(); });
            end_hand_over(w);
        });
        asio::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        writer.join();
        clear_wait_hook(&second);
        co_return ec == asio::error::operation_aborted ? 1 : 0;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_blocking(r, task()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(first.detached, 1);
    EXPECT_EQ(second.detached, 0);
    EXPECT_EQ(second.served, 1);
    EXPECT_EQ(first.served, 0);
    EXPECT_EQ(current_waker(), nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
}

namespace {

using namespace dezudad_http;

// A service that fails with an error of its own.
class FailingService final : public HttpService {
public:
    void fmt(DebugWriter& w) const override { w.unit("FailingService"); }
    asio::awaitable<Result<Response, error::Error>> call(const Request&) const override {
        ++calls;
        co_return Err{error::Error(error::Kind::Generic, std::make_shared<MessageError>("quota"))};
    }
    mutable std::atomic<int> calls{0};
};

}  // namespace

TEST(HttpRetry, FailureOfAnotherServiceIsTransportAndNotRetried) {
    auto svc = std::make_shared<FailingService>();
    auto client = HttpClient::create(ClientSettings{});
    auto r = run_blocking(rt(), RetryExt::send_retry(client->request("GET", "http://127.0.0.1:1/"), RetryConfig{}, svc));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().transport(), nullptr);
    EXPECT_EQ(svc->calls, 1);
    EXPECT_EQ(r.error().to_string(), "Transport error: Generic error: quota");
    EXPECT_EQ(std::move(r).error().error().to_string(), "Generic error: Transport error: Generic error: quota");
}

TEST(HttpRetry, BuilderHoldingAnErrorIsNeverSent) {
    auto svc = std::make_shared<FailingService>();
    auto client = HttpClient::create(ClientSettings{});
    auto r = run_blocking(rt(), RetryExt::send_retry(client->request("GET", "nohost"), RetryConfig{}, svc));
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().request(), nullptr);
    EXPECT_EQ(r.error().request()->source.kind(), HttpErrorKind::Builder);
    EXPECT_EQ(svc->calls, 0);
}
