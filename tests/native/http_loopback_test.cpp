// The transport against a small HTTP/1.1 responder on loopback, natively
// (so that it can run under the sanitizers): concurrency, pooling, retries,
// cancellation and replies released before their bodies were read.
#include "common/runtime/runtime.hpp"
#include "http/cloud_client.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <mutex>
#include <set>
#include <condition_variable>
#include <future>
#include <thread>

using namespace dezudad_http;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

common::runtime::RuntimeSlot slot(4);

common::runtime::Runtime& rt() {
    std::string err;
    auto* r = slot.get(&err);
    EXPECT_NE(r, nullptr) << err;
    return *r;
}

// Keep-alive responder: "/ok" answers "ok", "/503" answers 503, "/slow"
// waits 5 ms, "/big" sends 3 MiB. "/503-once/<key>" answers 503 the first
// time it sees that path and "ok" after; "/reset-once/<key>" resets the
// connection instead of answering the first time.
class Responder {
public:
    Responder() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Responder() {
        io_.stop();
        thread_.join();
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
            ++connections_;
            asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket s) {
        try {
            asio::streambuf buf;
            for (;;) {
                size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
                std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
                buf.consume(n);
                size_t len = 0;
                if (auto p = head.find("content-length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
                if (len > buf.size()) co_await asio::async_read(s, buf, asio::transfer_exactly(len - buf.size()), asio::use_awaitable);
                buf.consume(len);
                ++requests_;
                std::string path = head.substr(head.find(' ') + 1);
                path = path.substr(0, path.find(' '));
                std::string status = "200 OK", body = "ok";
                bool first = false;
                if (path.rfind("/503-once/", 0) == 0 || path.rfind("/reset-once/", 0) == 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    first = once_.insert(path).second;
                }
                if (first && path[1] == 'r') {
                    s.set_option(asio::socket_base::linger(true, 0));
                    s.close();
                    co_return;
                }
                if (first || path == "/503") status = "503 Service Unavailable", body = "busy";
                if (path == "/big") body.assign(3 << 20, 'x');
                if (path == "/slow") {
                    asio::steady_timer t(s.get_executor(), 5ms);
                    co_await t.async_wait(asio::use_awaitable);
                }
                std::string reply = "HTTP/1.1 " + status + "\r\ncontent-length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
                co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::set<std::string> once_;
};

asio::awaitable<std::string> get(CloudClient c, std::string url) {
    auto r = co_await c.request("GET", url).send();
    if (!r) co_return "error: " + r.error().to_string();
    auto b = co_await r->bytes();
    co_return b ? *b : "body error";
}

CloudClient fast_client() {
    CloudClient c = CloudClient::with_client(HttpClient::create(ClientSettings{}), std::make_shared<NoopSigner>());
    c.retry_config.max_retries = 2;
    c.retry_config.backoff.init_backoff = 1ms;
    c.retry_config.backoff.max_backoff = 2ms;
    return c;
}

}  // namespace

TEST(HttpLoopback, SequentialCallsReuseOneConnectionAcrossCopies) {
    Responder srv;
    CloudClient c = fast_client();
    for (int i = 0; i < 50; ++i) {
        CloudClient copy = c;
        EXPECT_EQ(common::runtime::run_blocking(rt(), get(copy, srv.url("/ok"))), "ok");
    }
    EXPECT_EQ(srv.connections(), 1);
    EXPECT_EQ(common::runtime::run_blocking(rt(), get(fast_client(), srv.url("/ok"))), "ok");
    EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpLoopback, ManyCallsAtOnceFromManyThreads) {
    Responder srv;
    CloudClient c = fast_client();
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (common::runtime::run_blocking(rt(), get(c, srv.url(i % 2 ? "/slow" : "/ok"))) == "ok") ++ok;
            }
        });
    }
    // And 200 in flight at once from one task.
    std::mutex mu;
    std::condition_variable cv;
    int left = 200, good = 0;
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(rt().executor(), get(c, srv.url("/slow")), [&](std::exception_ptr, std::string v) {
            std::lock_guard<std::mutex> lock(mu);
            good += v == "ok";
            if (--left == 0) cv.notify_one();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return left == 0; });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(good, 200);
    EXPECT_EQ(ok, 100);
}

TEST(HttpLoopback, OneBlockingRunAwaitsTwoCallsAtOnce) {
    // Two calls awaited together in one blocking run: the caller watches the
    // reply of one at a time (the other's is left to the worker), and both
    // end, again and again.
    using namespace asio::experimental::awaitable_operators;
    Responder srv;
    CloudClient c = fast_client();
    auto both = [&]() -> asio::awaitable<std::string> {
        auto [a, b] = co_await (get(c, srv.url("/slow")) && get(c, srv.url("/big")));
        co_return a + "," + std::to_string(b.size());
    };
    for (int i = 0; i < 20; ++i) EXPECT_EQ(common::runtime::run_blocking(rt(), both()), "ok,3145728");
}

TEST(HttpLoopback, ServerErrorsAreRetriedThenReported) {
    Responder srv;
    std::string out = common::runtime::run_blocking(rt(), get(fast_client(), srv.url("/503")));
    EXPECT_EQ(srv.requests(), 3);
    EXPECT_EQ(out.rfind("error: Generic error: Error after 2 retries in ", 0), 0u) << out;
}

TEST(HttpLoopback, RetriedCallsOnThreadsThatEndAtOnce) {
    // Short-lived threads, each making one call whose first attempt fails and
    // whose retry succeeds, and ending the moment the call returns. What the
    // retry leaves behind on other threads (its backoff timer's completion,
    // the executor it tracks, a hand-over's wake-up) must not reach a caller's
    // state once the caller's thread is gone: the sanitizers report it, and a
    // loaded machine crashes on it.
    Responder srv;
    struct Case {
        const char* path;
        // A reset on a reused connection is retried by curl itself; each
        // thread's own client has a fresh one, so the retry is the loop's.
        bool own_client;
    };
    for (const Case& c : {Case{"/503-once/", false}, Case{"/reset-once/", true}}) {
        SCOPED_TRACE(c.path);
        CloudClient shared = fast_client();
        std::atomic<int> ok{0};
        int calls = 0;
        const int before = srv.requests();
        for (int round = 0; round < 30; ++round) {
            std::vector<std::thread> threads;
            for (int t = 0; t < 16; ++t, ++calls) {
                std::string url = srv.url(c.path) + std::to_string(calls);
                threads.emplace_back([&, url] {
                    CloudClient client = c.own_client ? fast_client() : shared;
                    if (common::runtime::run_blocking(rt(), get(std::move(client), url)) == "ok") ++ok;
                });
            }
            for (auto& t : threads) t.join();
        }
        EXPECT_EQ(ok, calls);
        // Every call was sent twice: one failed attempt, one retry.
        EXPECT_EQ(srv.requests() - before, 2 * calls);
    }
}

TEST(HttpLoopback, ReplyReleasedUnreadLeavesTheClientUsable) {
    Responder srv;
    CloudClient c = fast_client();
    auto drop_big = [](CloudClient cl, std::string url) -> asio::awaitable<int> {
        auto r = co_await cl.request("GET", url).send();
        if (!r) co_return -1;
        auto f = co_await r->frame();  // read a little, then let it go
        co_return f ? 1 : 0;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(common::runtime::run_blocking(rt(), drop_big(c, srv.url("/big"))), 1);
    EXPECT_EQ(common::runtime::run_blocking(rt(), get(c, srv.url("/ok"))), "ok");
    std::string big = common::runtime::run_blocking(rt(), get(c, srv.url("/big")));
    EXPECT_EQ(big.size(), size_t(3 << 20));
}

TEST(HttpLoopback, CancelledCallEnds) {
    Responder srv;
    CloudClient c = fast_client();
    auto strand = asio::make_strand(rt().executor());
    for (int i = 0; i < 20; ++i) {
        // Both live until the last strand job that uses them has finished:
        // the completion can run inside emit(), before emit() returns.
        auto sig = std::make_shared<asio::cancellation_signal>();
        auto aborted = std::make_shared<std::promise<bool>>();
        auto done = aborted->get_future();
        asio::co_spawn(strand, get(c, srv.url("/slow")),
                       asio::bind_cancellation_slot(sig->slot(), [aborted](std::exception_ptr e, std::string) {
                           aborted->set_value(e != nullptr);
                       }));
        std::this_thread::sleep_for(std::chrono::microseconds(100 * i));
        asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
        done.get();
    }
    EXPECT_EQ(common::runtime::run_blocking(rt(), get(c, srv.url("/ok"))), "ok");
}
