// A host's exit while one of its threads is mid-call. The host's thread pool
// is made before its first client (a namespace-scope object, say), so the
// exit destroys it, joining its threads, after OpenSSL's exit clean-up has
// begun: the fork gate is then closed to the libraries for good. A call that
// waits for a slow reply then must end at once with the exit's refusal (it
// can no longer reach curl, which its reply would need), or the join, and
// with it the exit, would wait for good.
//
// Each run is a child process: this binary again, running this test alone
// (the pool has to be made before anything registers OpenSSL's exit
// handler). Its pool makes one call, then a second to a server that answers
// after 2 s, and the child returns from its work 0.3 s into the second call;
// it must exit 0 within a second of that. The server lives in the parent;
// it speaks plain HTTP or HTTPS (with a certificate made here).
#include "common/runtime/runtime.hpp"
#include "http/cloud_client.hpp"

#include <asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace dezudad_http;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// The child's case (the URL base it calls) and the descriptor it reports on.
constexpr const char* kChildUrl = "SDK_TEST_HOST_EXIT_URL";
constexpr int kReportFd = 200;
// The slow reply's delay, and how far into it the child returns.
constexpr auto kSlowReply = 2s;
constexpr auto kReturnAfter = 300ms;
// The rule's bound: from the child's return to its exit.
constexpr auto kExitWithin = 1s;

// A self-signed certificate for 127.0.0.1 and its key, in files of a
// directory of their own, removed with it.
struct TlsFiles {
    std::string dir, cert, key;
    bool made = false;
    TlsFiles() {
        char tmpl[] = "/tmp/sdk-exit-tls-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        EVP_PKEY* k = EVP_EC_gen("P-256");
        X509* x = X509_new();
        bool ok = k && x && X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
                  X509_set_pubkey(x, k);
        X509_NAME* name = ok ? X509_get_subject_name(x) : nullptr;
        ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) &&
             X509_set_issuer_name(x, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                  std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                  std::pair{NID_subject_key_identifier, "hash"}}) {
            X509_EXTENSION* e = ok ? X509V3_EXT_conf_nid(nullptr, &v3, nid, value) : nullptr;
            ok = e && X509_add_ext(x, e, -1);
            X509_EXTENSION_free(e);
        }
        ok = ok && X509_sign(x, k, EVP_sha256()) > 0;
        if (ok) {
            FILE* c = std::fopen(cert.c_str(), "w");
            FILE* p = std::fopen(key.c_str(), "w");
            ok = c && p && PEM_write_X509(c, x) && PEM_write_PrivateKey(p, k, nullptr, nullptr, 0, nullptr, nullptr);
            if (c) std::fclose(c);
            if (p) std::fclose(p);
        }
        X509_free(x);
        EVP_PKEY_free(k);
        made = ok;
    }
    ~TlsFiles() {
        if (dir.empty()) return;
        ::unlink(cert.c_str());
        ::unlink(key.c_str());
        ::rmdir(dir.c_str());
    }
};

// Answers "/ok" at once and "/slow" after kSlowReply, keep-alive; over TLS
// when given the certificate's files.
class SlowServer {
public:
    explicit SlowServer(const TlsFiles* tls = nullptr)
        : tls_(tls != nullptr), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (tls) {
            ctx_.use_certificate_chain_file(tls->cert);
            ctx_.use_private_key_file(tls->key, asio::ssl::context::pem);
        }
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SlowServer() {
        io_.stop();
        thread_.join();
    }
    std::string base() const {
        return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") +
               std::to_string(acceptor_.local_endpoint().port());
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
            if (tls_) asio::co_spawn(io_, serve_tls(std::move(s)), asio::detached);
            else asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> serve_tls(tcp::socket s) {
        asio::ssl::stream<tcp::socket> ss(std::move(s), ctx_);
        try {
            co_await ss.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        } catch (const std::exception&) {
            co_return;
        }
        co_await serve_on(ss);
    }
    asio::awaitable<void> serve(tcp::socket s) { co_await serve_on(s); }
    template <class Stream>
    asio::awaitable<void> serve_on(Stream& s) {
        try {
            asio::streambuf buf;
            for (;;) {
                std::size_t n = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
                std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
                buf.consume(n);
                if (head.find(" /slow ") != std::string::npos) {
                    asio::steady_timer t(io_, kSlowReply);
                    co_await t.async_wait(asio::use_awaitable);
                }
                static const std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
                co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }

    bool tls_;
    asio::io_context io_;
    asio::ssl::context ctx_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The host's pool: two threads that run what is posted, joined by its
// destructor.
class HostPool {
public:
    HostPool() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { work(); });
    }
    ~HostPool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            tasks_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                f = std::move(tasks_.front());
                tasks_.pop_front();
            }
            f();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

common::runtime::RuntimeSlot runtime_slot(2);

asio::awaitable<std::string> get(CloudClient c, std::string url) {
    auto r = co_await c.request("GET", url).send();
    if (!r) co_return "error: " + r.error().to_string();
    auto b = co_await r->bytes();
    co_return b ? *b : "body error: " + b.error().to_string();
}

void report(char c) { (void)!::write(kReportFd, &c, 1); }

// What the child reports: '1' its first call answered, 'M' it returns (the
// second call under way), then from the exit: 'E' the second call refused
// for the exit, 'R' answered, 'X' failed otherwise.
[[noreturn]] void host_child(const std::string& base) {
    ::alarm(20);  // a child whose exit hangs ends here
    // Made before the first client, as a host's namespace-scope pool is: the
    // exit destroys it after OpenSSL's exit clean-up.
    static HostPool pool;
    {
        std::string error;
        common::runtime::Runtime* rt = runtime_slot.get(&error);
        if (!rt) ::_exit(5);
        // The family's client, with its retries (the exit's refusal is not
        // tried again), trusting the certificate the parent names.
        ClientSettings settings = ClientSettings::from_environment();
        settings.http_proxy = settings.https_proxy = "";
        CloudClient client =
            CloudClient::with_client(HttpClient::create(std::move(settings)), std::make_shared<NoopSigner>());
        std::mutex mu;
        std::condition_variable cv;
        bool second_begun = false;
        pool.post([&, rt, client, base] {
            if (common::runtime::run_blocking(*rt, get(client, base + "/ok")) != "ok") ::_exit(6);
            report('1');
            {
                std::lock_guard<std::mutex> lock(mu);
                second_begun = true;
                cv.notify_one();
            }
            std::string r = common::runtime::run_blocking(*rt, get(client, base + "/slow"));
            report(r == "ok" ? 'R' : r.find("the process is exiting") != std::string::npos ? 'E' : 'X');
        });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return second_begun; });
        lock.unlock();
        std::this_thread::sleep_for(kReturnAfter);
        // The task copied what it uses from here on (`mu` and `cv` it no
        // longer touches).
    }
    report('M');
    std::exit(0);  // as main returns
}

struct ChildRun {
    pid_t pid = -1;
    int fd = -1;
    std::string seen;
    std::chrono::steady_clock::time_point returned{};
    std::chrono::steady_clock::time_point deadline{};
    int status = -1;
    bool killed = false;
    std::chrono::milliseconds exit_took{-1};
};

pid_t spawn_child(const std::string& filter, const std::string& base, const std::string& cert, int report_fd) {
    std::string mark = std::string(kChildUrl) + "=" + base;
    std::string trust = "SSL_CERT_FILE=" + cert;
    std::vector<char*> env;
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";  // the exit leaves what curl holds to the process
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) asan = std::string(*e) + ":detect_leaks=0";
        else if (std::strncmp(*e, "SSL_CERT_", 9) != 0) env.push_back(*e);
    }
    env.push_back(mark.data());
    env.push_back(asan.data());
    if (!cert.empty()) env.push_back(trust.data());
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    std::string filter_arg = filter;
    char* argv[] = {exe, filter_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report_fd, kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);  // its own test report
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs `runs` children, `at_once` at a time; each must report, return and
// exit 0 within kExitWithin of its return.
std::vector<ChildRun> run_children(const std::string& base, const std::string& cert, int runs, int at_once) {
    const ::testing::TestInfo* me = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + me->test_suite_name() + "." + me->name();
    std::vector<ChildRun> done;
    for (int start = 0; start < runs; start += at_once) {
        std::vector<ChildRun> batch;
        for (int i = start; i < std::min(runs, start + at_once); ++i) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) break;
            ChildRun r;
            r.pid = spawn_child(filter, base, cert, p[1]);
            ::close(p[1]);
            r.fd = p[0];
            r.deadline = std::chrono::steady_clock::now() + 15s;  // to its return
            batch.push_back(r);
        }
        std::size_t left = batch.size();
        while (left > 0) {
            std::this_thread::sleep_for(2ms);
            auto now = std::chrono::steady_clock::now();
            for (ChildRun& r : batch) {
                if (r.status != -1 || r.pid < 0) continue;
                char buf[16];
                ssize_t n;
                while ((n = ::read(r.fd, buf, sizeof buf)) > 0) {
                    for (ssize_t k = 0; k < n; ++k) {
                        if (buf[k] == 'M') {
                            r.returned = now;
                            r.deadline = now + kExitWithin;
                        }
                    }
                    r.seen.append(buf, std::size_t(n));
                    if (n < ssize_t(sizeof buf)) break;
                }
                int status = 0;
                if (::waitpid(r.pid, &status, WNOHANG) == r.pid) {
                    while ((n = ::read(r.fd, buf, sizeof buf)) > 0) r.seen.append(buf, std::size_t(n));
                    r.status = status;
                    if (r.returned != std::chrono::steady_clock::time_point{})
                        r.exit_took = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.returned);
                    --left;
                } else if (now > r.deadline) {
                    ::kill(r.pid, SIGKILL);
                    ::waitpid(r.pid, &status, 0);
                    r.status = status;
                    r.killed = true;
                    --left;
                }
            }
        }
        for (ChildRun& r : batch) {
            if (r.fd >= 0) ::close(r.fd);
            done.push_back(r);
        }
    }
    return done;
}

TEST(HttpExitHostPool, AThreadMidCallWhenOpenSslsExitCleanUpBeginsEndsAndIsJoined) {
    if (const char* base = std::getenv(kChildUrl)) host_child(base);
    TlsFiles tls;
    ASSERT_TRUE(tls.made) << "could not make the test certificate";
    for (bool over_tls : {false, true}) {
        SCOPED_TRACE(over_tls ? "HTTPS" : "plain HTTP");
        SlowServer server(over_tls ? &tls : nullptr);
        constexpr int kRuns = 100;
        std::vector<ChildRun> runs = run_children(server.base(), over_tls ? tls.cert : "", kRuns, 25);
        ASSERT_EQ(runs.size(), std::size_t(kRuns));
        std::map<std::string, int> outcomes;
        std::string first_bad;
        for (const ChildRun& r : runs) {
            std::string what;
            if (r.pid < 0) what = "not spawned";
            else if (r.killed) what = r.returned == std::chrono::steady_clock::time_point{} ? "hung before returning"
                                                                                           : "hung in its exit";
            else if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) what = "status " + std::to_string(r.status);
            else if (r.seen != "1ME") what = "reported " + r.seen;
            else what = "exited 0 within the bound";
            if (what != "exited 0 within the bound" && first_bad.empty())
                first_bad = what + " (seen \"" + r.seen + "\", exit took " + std::to_string(r.exit_took.count()) +
                            " ms)";
            ++outcomes[what];
        }
        std::string summary;
        for (auto& [what, n] : outcomes) summary += what + ": " + std::to_string(n) + "; ";
        EXPECT_EQ(outcomes["exited 0 within the bound"], kRuns)
            << summary << "first: " << first_bad
            << " (reports: 1 first call answered, M returned, E the second call refused for the exit, R answered, "
               "X failed otherwise; status 1280: the runtime, 1536: the first call failed; signal 14: the child's "
               "alarm)";
    }
}

}  // namespace
