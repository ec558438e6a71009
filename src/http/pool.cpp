// A pool and its shards: one per runtime worker, each made on first use;
// the easy handles each shard keeps between requests.
#include "http/pool_detail.hpp"
#include "http/testing.hpp"

#include "common/sync/fork.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dezudad_http {
namespace detail {

namespace {
// How many kept handles of a shard may hold a large receive buffer.
constexpr unsigned kKeptBuffers = 2;
// How many streams a connection carries at most, where its server allows
// that many (see Shard::hold_back).
constexpr long kStreamsMost = 1000;

// A thread that used the transport frees its OpenSSL state (the error queue,
// the random generator's) inside a fork gate section as it ends: OpenSSL's
// own clean-up takes a process-wide lock, which a fork landing meanwhile
// would leave held in the child for good.
[[maybe_unused]] const bool openssl_state_freed_in_section = [] {
    ForkGate::on_thread_exit(&OPENSSL_thread_stop);
    return true;
}();
// A test seam (see http/testing.hpp): how long (seconds) curl keeps an idle
// connection for reuse (0: curl's default).
std::atomic<long> connection_max_age_s{0};
}  // namespace

bool global_init() {
    // Entered before the guard: a fork waits for the library's set-up to end.
    ForkGate::Section gate;
    if (!gate.usable()) return false;
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // OpenSSL's exit clean-up frees its locks and its threads' records:
        // the gate's exit handler must run before it, so it is registered
        // after OpenSSL's (here, by curl's set-up or this call, or earlier by
        // another user of OpenSSL in the process: either way before this
        // line). The call asks for what curl's set-up asks for anyway: with
        // no option at all it would return at once, registering nothing.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        ForkGate::guard_exit();
        // And the clean-up itself closes the gate first thing (OpenSSL runs
        // the handlers named here before it frees anything but the exiting
        // thread's own state), so that no thread is inside libcurl or
        // OpenSSL while it runs, nor enters them after it.
        if (OPENSSL_atexit(&ForkGate::exit_cleanup_begins) != 1)
            common::sync::detail::registration_failed(
                "dezudad_http::detail::global_init: OPENSSL_atexit refused the fork gate's exit hook");
        return true;
    }();
    return done;
}

Transfer::~Transfer() {
#ifdef SDK_DEBUG_CHECKS
    // A claim outlives its transfer only by a fault: the socket would keep
    // a pointer to freed memory among its claimers.
    if (claimed) {
        std::fputs("fatal: a transfer was destroyed while it still claimed its socket\n", stderr);
        std::abort();
    }
#endif
    // Ended with the exit's refusal: the handle stays where curl has it.
    if (slot && ended_for_exit) slot->handle = nullptr;
    if (slot && shard && slot->handle) shard->give_easy(std::move(slot));
}

bool Pool::init() { return global_init(); }

Pool::~Pool() { shards.clear(); }

bool Shard::init() {
    // libcurl 8.23's multi handle takes descriptors of its own (7.88's and
    // 8.14's do not): with none left it fails, and errno tells why (for the
    // caller's report).
    errno = 0;
    multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Shard::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Shard::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // A connection carries as many streams as its server allows, up to this
    // (curl's own cap is 100: past it, each further transfer set up a
    // connection of its own).
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(kStreamsMost));
    return true;
}

Shard::~Shard() {
    // Closing the cached connections ends their TLS sessions. Once OpenSSL's
    // exit clean-up has begun, they and the handles go with the process.
    ForkGate::Section gate;
    if (!gate.usable() || ended_for_exit) return;
    if (multi) {
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi);
    }
    for (auto& [fd, s] : socks) forget(s);
    socks.clear();
    for (auto& list : free_easies) list.clear();
}

bool Pool::bind(const asio::any_io_executor& ex) {
    if (bound.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(bind_mu);
    if (bound.load(std::memory_order_relaxed)) return true;
    // Sockets and timers belong to the runtime the caller works for, whose
    // workers drive them even while no task of this pool is running.
    runtime = common::runtime::current();
    fallback = ex;
    slots = runtime ? runtime->threads() : 1;
    shard_at = std::make_unique<std::atomic<Shard*>[]>(slots);
    bound.store(true, std::memory_order_release);
    return true;
}

Shard* Pool::shard() {
    unsigned i = common::runtime::thread_slot() % slots;
    if (Shard* sh = shard_at[i].load(std::memory_order_acquire)) return sh;
    // A shard is made when a thread of its slot first needs it: a client
    // used by one thread sets up one multi handle, not one per worker.
    std::lock_guard<std::mutex> lock(bind_mu);
    if (Shard* sh = shard_at[i].load(std::memory_order_relaxed)) return sh;
    auto sh = std::make_shared<Shard>(runtime ? Executor(runtime->context(i).get_executor()) : fallback);
    sh->pool_limits = stream_limits;
    if (!sh->init()) {
        int err = errno;
        sh.reset();
        errno = err;  // for the caller's report
        return nullptr;
    }
    shards.push_back(sh);
    shard_at[i].store(sh.get(), std::memory_order_release);
    return sh.get();
}

std::unique_ptr<Easy> Shard::take_easy(const Pool& pool, bool https) {
    {
        std::lock_guard<std::mutex> lock(free_mu);
        auto& list = free_easies[https ? 1 : 0];
        if (!list.empty()) {
            std::unique_ptr<Easy> e = std::move(list.back());
            list.pop_back();
            if (e->keeps_buffer) {
                // Its next transfer frees the buffer or keeps it anew.
                e->keeps_buffer = false;
                --kept_buffers;
            }
            return e;
        }
    }
    auto e = std::make_unique<Easy>();
    e->https = https;
    e->handle = curl_easy_init();
    e->url = curl_url();
    if (!e->handle || !e->url || !configure_easy(pool, *this, e->handle, https)) return nullptr;
    return e;
}

void Shard::give_easy(std::unique_ptr<Easy> e) {
    // What a request set that the next one might not set again: its own
    // method, and pointers into the finished transfer. Once OpenSSL's exit
    // clean-up has begun, no request comes again: the handle is dropped
    // (and left to the process, see ~Easy).
    ForkGate::Section gate;
    if (!gate.usable()) return;
    CURL* h = e->handle;
    if (e->custom_method) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        e->custom_method = false;
    }
    curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
    if (e->reads_body) {
        curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(h, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
        e->reads_body = false;
    }
    std::lock_guard<std::mutex> lock(free_mu);
    auto& list = free_easies[e->https ? 1 : 0];
    if (list.size() >= 256) return;
    // A handle that may hold a large receive buffer (an HTTP/2 transfer that
    // ended while its connection carried others: libcurl 7.88 keeps the
    // buffer then) is kept only while few such are: after a burst of calls
    // on one connection, every handle but the last would otherwise hold
    // 128 KiB for as long as it waits here. The others are cleaned up, which
    // frees it; the next burst makes its handles again.
    if (e->keeps_buffer) {
        if (kept_buffers >= kKeptBuffers) return;
        ++kept_buffers;
    }
    list.push_back(std::move(e));
}

// (its shard, plain http or https); false when curl refused an option.
bool configure_easy(const Pool& pool, Shard& shard, CURL* e, bool https) {
    const ClientSettings& s = pool.settings;
    bool ok = true;
    auto set = [&](CURLoption o, auto v) {
        if (curl_easy_setopt(e, o, v) != CURLE_OK) ok = false;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_CONNECTTIMEOUT_MS, long(LONG_MAX / 2));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &header_cb);
    set(CURLOPT_WRITEFUNCTION, &write_cb);
    // Each request curl puts on the wire for a transfer, its own resends
    // included, passes here first (see prereq_cb).
    set(CURLOPT_PREREQFUNCTION, &prereq_cb);
    // Over TLS, a request waits for a connection being set up that may turn
    // out to carry HTTP/2 (one connection for many calls) while its origin
    // may speak HTTP/2 (set per request, see Shard::choose_pipewait); plain
    // http is HTTP/1.1 only, so a call never waits for another's connection
    // there.
    set(CURLOPT_PIPEWAIT, 0L);
    // Proxies as read from the environment; "" turns curl's own lookup off.
    set(CURLOPT_PROXY, (https ? s.https_proxy : s.http_proxy).c_str());
    set(CURLOPT_NOPROXY, s.no_proxy.c_str());
    // The certificate store is the pool's own (built-in roots plus the
    // system's), installed on each TLS context; curl loads none of its own.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<Pool*>(&pool)));
    // Connection sockets are opened (for the transfer, see prepare) and
    // closed through the shard, which keeps their watch while they are cached.
    set(CURLOPT_OPENSOCKETFUNCTION, &Shard::open_socket_cb);
    set(CURLOPT_CLOSESOCKETFUNCTION, &Shard::close_socket_cb);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&shard));
    if (long age = connection_max_age_s.load(std::memory_order_relaxed); age > 0) set(CURLOPT_MAXAGE_CONN, age);
    return ok;
}

}  // namespace detail

namespace testing {

void set_connection_max_age(long seconds) { detail::connection_max_age_s.store(seconds, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
