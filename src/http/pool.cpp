// A pool and its shards: one per runtime worker, each made on first use;
// the easy handles each shard keeps between requests.
#include "http/pool_detail.hpp"

#include "common/sync/fork.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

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

// A thread that used the transport frees its OpenSSL state (the error queue,
// the random generator's) inside a fork gate section as it ends: OpenSSL's
// own clean-up takes a process-wide lock, which a fork landing meanwhile
// would leave held in the child for good.
[[maybe_unused]] const bool openssl_state_freed_in_section = [] {
    ForkGate::on_thread_exit(&OPENSSL_thread_stop);
    return true;
}();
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
    multi = curl_multi_init();
    if (!multi) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Shard::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Shard::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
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
    if (!sh->init()) return nullptr;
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
    return ok;
}

namespace {

// How long a transfer may stay parked for a connection of its origin being
// set up, whatever is known of the origin: then it is added again without
// the wait (see Shard::settle_parked).
constexpr std::chrono::milliseconds kParkedMost{1000};

// "host:port" of an https URL, the host lower-cased without a trailing dot
// and the port 443 when none is given: how curl tells one origin's
// connections from another's (a spelling curl takes as the same origin but
// this does not, an IDN host in Unicode and in Punycode say, only keeps a
// transfer parked up to kParkedMost).
std::string origin_key(std::string_view url) {
    size_t at = url.find("://");
    url.remove_prefix(at == std::string_view::npos ? 0 : at + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
    std::string_view host = url;
    std::string_view port;
    size_t colon = url.rfind(':');
    size_t bracket = url.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = url.substr(0, colon);
        port = url.substr(colon + 1);
    }
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.empty()) port = "443";
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string key;
    key.reserve(host.size() + 1 + port.size());
    for (char c : host) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    key += ':';
    key.append(port);
    return key;
}

}  // namespace

// curl (PIPEWAIT) parks a transfer that finds a connection of its origin
// still being set up, until that connection is known to multiplex. libcurl
// 8 wakes the parked transfers when such a connection turns out to carry
// HTTP/2, but when it turns out HTTP/1.1 only when some other transfer of the
// multi handle starts a connection or ends: a call whose reply waits for
// another parked call's request would wait for good. So a request waits for
// a connection only while its origin is not known to answer HTTP/1.1 here,
// and what parked meanwhile is taken out and added again once it is known.
void Shard::choose_pipewait(Transfer& t) {
    t.origin = origin_key(t.url);
    auto w = wires.find(t.origin);
    bool wait = w == wires.end() || w->second == Wire::multiplexed;
    if (t.slot->pipewait != wait && curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, wait ? 1L : 0L) == CURLE_OK) {
        t.slot->pipewait = wait;
    }
    t.pipewait = t.slot->pipewait;
    if (t.pipewait) {
        t.pipewait_since = std::chrono::steady_clock::now();
        pipewaiting.push_back(t.easy);
    }
}

// What the transfer's connection speaks, once its TLS session has chosen
// (ALPN "h2": HTTP/2; any other choice, or a handshake done without one:
// HTTP/1.1), recorded for its origin; false while it has no connection or
// the session has not chosen yet.
bool Shard::learn_wire(Transfer& t) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return false;
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return false;
    auto* ssl = static_cast<SSL*>(info->internals);
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &len);
    if (len == 0 && !SSL_is_init_finished(ssl)) return false;
    wires[t.origin] = len == 2 && std::memcmp(alpn, "h2", 2) == 0 ? Wire::multiplexed : Wire::serial;
    return true;
}

// After each run of curl, for the transfers added to wait for a connection:
// one on a connection whose session has chosen is done waiting (and tells
// what its origin speaks); one whose own connection is being set up waits
// for it; one with no connection at all (curl named no socket for it and it
// has not sent) is parked, and is added again without the wait once its
// origin is known to answer HTTP/1.1, or after kParkedMost in any case
// (curl moves a parked transfer only on its own events, which its timer
// and the backstop's runs do not make). Outside curl's callbacks, under the
// shard's lock; costs nothing once no transfer waits.
void Shard::settle_parked() {
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pipewaiting.size();) {
        auto it = active.find(pipewaiting[i]);
        std::shared_ptr<Transfer> t = it == active.end() ? nullptr : it->second;
        bool waits = false;
        curl_off_t sent = 0;
        if (t && t->pipewait && !t->done && !learn_wire(*t) &&
            curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) {
            auto w = wires.find(t->origin);
            bool serial = w != wires.end() && w->second == Wire::serial;
            if (t->sockfd == CURL_SOCKET_BAD && (serial || now - t->pipewait_since >= kParkedMost)) {
                stop_pipewait(t);
            } else {
                waits = true;
            }
        }
        if (waits) {
            ++i;
        } else {
            pipewaiting[i] = pipewaiting.back();
            pipewaiting.pop_back();
        }
    }
}

// Takes a transfer that has no connection and has sent nothing out of the
// multi handle and adds it again without the wait: curl sets it up as if it
// had just been added, with a connection of its own (or a pooled one).
void Shard::stop_pipewait(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi, t->easy);
    if (curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 0L) == CURLE_OK) t->slot->pipewait = false;
    t->pipewait = false;
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        active.erase(t->easy);
        t->done = true;
        t->result = CURLE_FAILED_INIT;
        fire(t->head_waiter);
        fire(t->body_waiter);
    }
}

}  // namespace detail

}  // namespace dezudad_http
