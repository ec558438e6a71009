// The runtime engine and the retry loop over a service of the test's own.
#include "common/runtime/runtime.hpp"
#include "http/retry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

namespace {

using namespace dezudad_http;

// A service that fails with an error of its own.
class FailingService final : public HttpService {
public:
    void fmt(DebugWriter& w) const override { w.unit("FailingService"); }
    asio::awaitable<Result<Response, error::Error>> call(Request) const override {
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
