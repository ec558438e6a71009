#include "http/client.hpp"

#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/system_error.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dezudad_http {

// The built-in root certificates (generated at build time).
extern const char* const builtin_root_pem;

namespace detail {

namespace {

// A transfer keeps at most this much unread body before it pauses.
constexpr size_t kHighWater = 1 << 20;
// Room reserved up front for a body collected whole, at most (a larger
// announced length grows the buffer as the body arrives).
constexpr size_t kReserveLimit = 64 << 20;
// A reply released unread is drained (so its connection can be reused) up to
// this many bytes, then cut off.
constexpr size_t kDrainLimit = 256 << 10;

void global_init() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct Waiter {
    virtual ~Waiter() = default;
    virtual void fire() = 0;
};

// Resumes an operation on its executor. Made on the thread that waits: a
// blocking caller asleep on its reply's socket is woken when another thread
// completes the wait.
template <class H>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(H&& h) : handler(std::move(h)), waker(common::runtime::current_waker()) {}
    void fire() override {
        auto ex = asio::get_associated_executor(handler);
        asio::defer(ex, std::move(handler));
        common::runtime::wake(waker);
    }
    H handler;
    common::runtime::Waker* waker;
};

template <class H>
std::unique_ptr<Waiter> make_waiter(H&& h) {
    return std::make_unique<WaiterImpl<std::decay_t<H>>>(std::forward<H>(h));
}

void fire(std::unique_ptr<Waiter>& w) {
    if (w) {
        auto taken = std::move(w);
        taken->fire();
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

}  // namespace

using Executor = asio::any_io_executor;

// A socket curl wants watched, watched through a duplicate descriptor that
// goes when curl stops watching it: curl may close its own descriptor without
// telling (and reuse the number at once), which must never leave a stale
// registration with the reactor.
struct Sock {
    Sock(const Executor& ex, curl_socket_t fd_, int dup) : fd(fd_), dup_fd(dup), sd(ex) {}
    ~Sock() {
        if (!registered && dup_fd >= 0) ::close(dup_fd);
    }
    curl_socket_t fd;
    // The duplicate, registered with the worker's reactor (through `sd`) only
    // while the worker has something to watch on it.
    int dup_fd;
    asio::posix::stream_descriptor sd;
    bool registered = false;
    // Counts registrations: a wait that ends after its registration was
    // dropped finds a newer count and leaves the socket alone.
    unsigned epoch = 0;
    int want = 0;
    // A read wait is pending on the worker (cleared without the lock by a
    // wait that ends while the socket is claimed).
    std::atomic<bool> reading{false};
    // Blocking callers that watch the socket for reading themselves (see
    // ReplyPoll): while there are any, the worker does not.
    std::atomic<int> claims{0};
    bool writing = false;
    bool wrote = false;  // a write was ever waited for
    bool closed = false;
};

struct Shard;

// An easy handle kept between requests, set up for one shard and one kind of
// URL (plain http or https), with the parsed form of the last URL it sent.
struct Easy {
    CURL* handle = nullptr;
    bool https = false;
    // The request's own method (see prepare), to be undone when it is reused.
    bool custom_method = false;
    // The URL handed to curl already parsed, and its text ("" when it holds
    // none): curl then neither parses the URL again nor writes it back out.
    CURLU* url = nullptr;
    std::string url_text;
    // The header list of the last request, for the next one with the same
    // headers (and the same need of a body's).
    curl_slist* header_list = nullptr;
    Headers listed;
    bool listed_body = false;

    Easy() = default;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
        if (url) curl_url_cleanup(url);
        if (header_list) curl_slist_free_all(header_list);
    }
};

struct Transfer {
    std::shared_ptr<Pool> pool;
    // The part of the pool that drives this transfer (owned by `pool`).
    Shard* shard = nullptr;
    std::unique_ptr<Easy> slot;
    CURL* easy = nullptr;  // slot->handle
    // What curl reads while the transfer runs, and the URL for errors and
    // the reply.
    std::string url;
    std::shared_ptr<const std::string> body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // The reply head (stays as it is once `head_done`: the Response reads it).
    bool in_block = false;
    bool head_done = false;
    uint16_t status = 0;
    std::string reason;
    std::string version;
    Headers headers;
    Headers trailers;

    // The reader's side (the Response's; used by its owner only).
    ChunkQueue r_pending;
    bool r_body_done = false;
    bool r_trailers_given = false;
    std::optional<HttpError> r_body_error;
    Headers r_trailers;
    // Moves what the transfer has for its reader, with the shard's lock
    // held; false when there is nothing yet.
    bool take_available();

    // The body, filled under the shard's lock.
    ChunkQueue chunks;
    size_t buffered = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool abandoned = false;
    bool cancelled = false;
    size_t discarded = 0;
    // Set when the reader wants the whole body at once: the body then grows
    // in `whole` (no pieces, no pause, no wake-up before the end).
    bool collect_all = false;
    std::string whole;

    std::unique_ptr<Waiter> head_waiter;
    std::unique_ptr<Waiter> body_waiter;
    // The socket curl last asked to watch for this transfer.
    curl_socket_t sockfd = CURL_SOCKET_BAD;

    // A blocking caller reads the transfer's socket itself while it waits
    // (see ReplyPoll): set while it does, with the socket it claimed (the
    // worker then leaves the socket's reading to it).
    common::runtime::Waker* waker = nullptr;
    bool caller_reads = false;
    std::shared_ptr<Sock> claimed;
    // The descriptor the caller sleeps on: the claimed socket while curl
    // reads it, else -1 (changes wake the caller).
    std::atomic<int> watch_fd{-1};

    ~Transfer();
};

// One libcurl multi handle with its connections, sockets and timer, driven
// by one of the runtime's workers. A pool has one shard per worker; a
// thread's requests always go to the same shard, so calls from one thread
// share connections, and calls from many threads neither wait on one lock
// nor on one worker.
struct Shard : std::enable_shared_from_this<Shard> {
    explicit Shard(const Executor& ex) : home(ex), timer(ex) {}
    ~Shard();

    CURLM* multi = nullptr;
    // The multi handle and every transfer's state are used under `mu`; the
    // shard's sockets and timer complete on its worker's context.
    std::mutex mu;
    Executor home;
    // Set while a transfer is being started inline, which runs curl's
    // "run now" itself.
    bool starting = false;
    asio::steady_timer timer;
    // When the timer's pending wait ends, if one is pending.
    std::optional<std::chrono::steady_clock::time_point> armed;

    std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
    // Connection sockets that curl opened through this shard and has not
    // closed yet: their watch stays registered while the connection waits in
    // the cache (its close is reported), so a reused connection costs no
    // registration. Other sockets are forgotten when curl stops watching.
    std::unordered_set<curl_socket_t> owned;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

    // Easy handles between requests, already set up for this shard: one
    // list for plain http and one for https (their proxy and connection
    // sharing differ). A request sets only what is its own on them.
    std::mutex free_mu;
    std::vector<std::unique_ptr<Easy>> free_easies[2];
    // A handle for a request (nullptr when curl could not make one).
    std::unique_ptr<Easy> take_easy(const Pool& pool, bool https);
    void give_easy(std::unique_ptr<Easy> e);

    bool init();

    // Everything below runs with `mu` held.
    void add(const std::shared_ptr<Transfer>& t);
    void on_socket(const std::shared_ptr<Sock>& s, int flags);
    void on_timeout();
    // Starts the worker's waits for what curl wants of the socket (those its
    // blocking callers do not do themselves); false when it cannot watch it.
    bool arm(const std::shared_ptr<Sock>& s);
    // The socket's registration with the worker's reactor.
    bool register_sock(const std::shared_ptr<Sock>& s);
    void drop_registration(const std::shared_ptr<Sock>& s);
    void check_done();
    void unpause(Transfer& t);
    void cancel(const std::shared_ptr<Transfer>& t);
    // The blocking caller's claim on a transfer's socket (see ReplyPoll).
    void claim(Transfer& t, const std::shared_ptr<Sock>& s);
    void unclaim(Transfer& t);
    void set_watch(Transfer& t, int fd);

    static int socket_cb(CURL* easy, curl_socket_t fd, int what, void* userp, void* sockp);
    static curl_socket_t open_socket_cb(void* userp, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket_cb(void* userp, curl_socket_t fd);
    static int timer_cb(CURLM* multi, long ms, void* userp);
    void forget(const std::shared_ptr<Sock>& s);
};

struct Pool {
    explicit Pool(ClientSettings s) : settings(std::move(s)) {}
    ~Pool();

    ClientSettings settings;

    // The shards, made on first use with the runtime the caller works for
    // (one per worker; one on the caller's own executor outside a runtime).
    std::mutex bind_mu;
    std::atomic<bool> bound{false};
    std::vector<std::shared_ptr<Shard>> shards;

    // The certificate store, built from the settings on the first TLS
    // connection and shared by every connection of the pool.
    std::mutex store_mu;
    X509_STORE* store = nullptr;
    X509_STORE* cert_store();

    bool init();
    // Makes the shards if needed; false when curl could not make them.
    bool bind(const asio::any_io_executor& ex);
    // The calling thread's shard.
    Shard& shard();
};

Transfer::~Transfer() {
    if (slot && shard) shard->give_easy(std::move(slot));
}

bool Pool::init() {
    global_init();
    return true;
}

Pool::~Pool() {
    shards.clear();
    if (store) X509_STORE_free(store);
}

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
    if (multi) {
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(multi);
    }
    for (auto& [fd, s] : socks) forget(s);
    socks.clear();
    timer.cancel();
    for (auto& list : free_easies) list.clear();
}

bool Pool::bind(const asio::any_io_executor& ex) {
    if (bound.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lock(bind_mu);
    if (bound.load(std::memory_order_relaxed)) return true;
    // Sockets and timers belong to the runtime the caller works for, whose
    // workers drive them even while no task of this pool is running.
    common::runtime::Runtime* rt = common::runtime::current();
    unsigned n = rt ? rt->threads() : 1;
    std::vector<std::shared_ptr<Shard>> made;
    for (unsigned i = 0; i < n; ++i) {
        auto sh = std::make_shared<Shard>(rt ? Executor(rt->context(i).get_executor()) : ex);
        if (!sh->init()) return false;
        made.push_back(std::move(sh));
    }
    shards = std::move(made);
    bound.store(true, std::memory_order_release);
    return true;
}

Shard& Pool::shard() { return *shards[common::runtime::thread_slot() % shards.size()]; }

X509_STORE* Pool::cert_store() {
    std::lock_guard<std::mutex> lock(store_mu);
    if (store) return store;
    X509_STORE* st = X509_STORE_new();
    if (!st) return nullptr;
    if (settings.ca_pem && !settings.ca_pem->empty()) {
        BIO* bio = BIO_new_mem_buf(settings.ca_pem->data(), static_cast<int>(settings.ca_pem->size()));
        if (bio) {
            // Every certificate that parses is added; the rest are skipped.
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(st, cert);
                X509_free(cert);
            }
            BIO_free(bio);
        }
    }
    if (settings.ca_dir) {
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(st, X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(lookup, settings.ca_dir->c_str(), X509_FILETYPE_PEM);
        }
    }
    store = st;
    return store;
}

namespace {
bool configure_easy(const Pool& pool, Shard& shard, CURL* e, bool https);
}  // namespace

std::unique_ptr<Easy> Shard::take_easy(const Pool& pool, bool https) {
    {
        std::lock_guard<std::mutex> lock(free_mu);
        auto& list = free_easies[https ? 1 : 0];
        if (!list.empty()) {
            std::unique_ptr<Easy> e = std::move(list.back());
            list.pop_back();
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
    // method, and pointers into the finished transfer.
    CURL* h = e->handle;
    if (e->custom_method) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        e->custom_method = false;
    }
    curl_easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
    std::lock_guard<std::mutex> lock(free_mu);
    auto& list = free_easies[e->https ? 1 : 0];
    if (list.size() < 256) list.push_back(std::move(e));
}

void Shard::forget(const std::shared_ptr<Sock>& s) {
    if (s->closed) return;
    s->closed = true;
    if (s->registered) {
        asio::error_code ec;
        s->sd.close(ec);  // the duplicate; pending waits end as cancelled
        s->registered = false;
    } else {
        ::close(s->dup_fd);
    }
    s->dup_fd = -1;
}

bool Shard::register_sock(const std::shared_ptr<Sock>& s) {
    if (s->registered) return true;
    asio::error_code ec;
    s->sd.assign(s->dup_fd, ec);
    if (ec) return false;
    s->registered = true;
    s->wrote = false;
    return true;
}

void Shard::drop_registration(const std::shared_ptr<Sock>& s) {
    if (!s->registered || s->closed) return;
    // Pending waits end as cancelled and find a newer epoch.
    s->sd.release();
    s->registered = false;
    s->reading = false;
    s->writing = false;
    s->wrote = false;
    ++s->epoch;
}

void Shard::claim(Transfer& t, const std::shared_ptr<Sock>& s) {
    if (t.claimed == s) return;
    unclaim(t);
    t.claimed = s;
    // Claimed, and nothing for the worker to write: the worker's reactor
    // stops watching the socket altogether (so a reply wakes no worker), and
    // while its blocking callers keep claiming it, it is never watched again.
    if (s->claims.fetch_add(1, std::memory_order_seq_cst) == 0 && !(s->want & CURL_POLL_OUT) && !s->writing) {
        drop_registration(s);
    }
}

void Shard::unclaim(Transfer& t) {
    set_watch(t, -1);
    if (!t.claimed) return;
    std::shared_ptr<Sock> s = std::move(t.claimed);
    t.claimed.reset();
    // The last claim gone, the worker watches what curl wants.
    if (s->claims.fetch_sub(1, std::memory_order_seq_cst) == 1 && !s->closed) arm(s);
}

void Shard::set_watch(Transfer& t, int fd) {
    if (t.watch_fd.exchange(fd, std::memory_order_seq_cst) != fd) common::runtime::wake(t.waker);
}

int Shard::socket_cb(CURL* easy, curl_socket_t fd, int what, void* userp, void* sockp) {
    auto* sh = static_cast<Shard*>(userp);
    Transfer* t = nullptr;
    if (easy) {
        void* priv = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK) t = static_cast<Transfer*>(priv);
    }
    // The socket the transfer waits on (see ReplyPoll).
    if (t && what != CURL_POLL_REMOVE) t->sockfd = fd;
    auto it = sh->socks.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (t && t->claimed && t->claimed->fd == fd) sh->set_watch(*t, -1);
        if (it == sh->socks.end()) return 0;
        // Kept only while its registration watches reading alone: once a
        // write was waited for, the reactor keeps watching for writability,
        // which would wake it for nothing on every later request.
        if (sh->owned.count(fd) && !it->second->wrote) {
            it->second->want = 0;  // idle: kept until curl closes it
            return 0;
        }
        sh->forget(it->second);
        sh->socks.erase(it);
        return 0;
    }
    std::shared_ptr<Sock> s;
    if (it == sh->socks.end()) {
        int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) return -1;
        s = std::make_shared<Sock>(sh->home, fd, d);
        sh->socks.emplace(fd, s);
    } else {
        s = it->second;
    }
    s->want = what;
    // A blocking caller reads its transfer's socket itself: claimed before
    // the worker would start watching it.
    if (t && t->caller_reads && (what & CURL_POLL_IN)) sh->claim(*t, s);
    if (!sh->arm(s)) return -1;
    if (t && t->claimed == s) sh->set_watch(*t, (what & CURL_POLL_IN) ? int(fd) : -1);
    (void)sockp;
    return 0;
}

curl_socket_t Shard::open_socket_cb(void* userp, curlsocktype, curl_sockaddr* a) {
    auto* sh = static_cast<Shard*>(userp);
    curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) sh->owned.insert(fd);
    return fd;
}

int Shard::close_socket_cb(void* userp, curl_socket_t fd) {
    auto* sh = static_cast<Shard*>(userp);
    sh->owned.erase(fd);
    auto it = sh->socks.find(fd);
    if (it != sh->socks.end()) {
        sh->forget(it->second);
        sh->socks.erase(it);
    }
    return ::close(fd);
}

bool Shard::arm(const std::shared_ptr<Sock>& s) {
    if (s->closed) return true;
    std::weak_ptr<Shard> wp = weak_from_this();
    bool read = (s->want & CURL_POLL_IN) && !s->reading && s->claims.load(std::memory_order_relaxed) == 0;
    bool write = (s->want & CURL_POLL_OUT) && !s->writing;
    if ((read || write) && !register_sock(s)) return false;
    unsigned epoch = s->epoch;
    if (read) {
        s->reading = true;
        s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                         [wp, s, epoch](const asio::error_code& ec) {
                             if (!ec && s->claims.load(std::memory_order_acquire) > 0) {
                                 // Its blocking caller reads it: leave it (without
                                 // the lock the caller holds while it reads). A
                                 // claim given up meanwhile re-arms below.
                                 s->reading.store(false, std::memory_order_seq_cst);
                                 if (s->claims.load(std::memory_order_seq_cst) > 0) return;
                             }
                             auto p = wp.lock();
                             if (!p) return;
                             std::lock_guard<std::mutex> lock(p->mu);
                             if (s->epoch != epoch) return;  // a dropped registration's
                             s->reading = false;
                             if (s->closed) return;
                             if (ec || s->claims.load(std::memory_order_relaxed) > 0) {
                                 p->arm(s);  // cancelled while curl stopped watching; wanted again?
                                 return;
                             }
                             // An idle cached connection (closed by its peer): curl
                             // finds out when it next takes it.
                             if (!(s->want & CURL_POLL_IN)) return;
                             p->on_socket(s, CURL_CSELECT_IN);
                         });
    }
    if (write) {
        s->writing = true;
        s->wrote = true;
        s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                         [wp, s, epoch](const asio::error_code& ec) {
                             auto p = wp.lock();
                             if (!p) return;
                             std::lock_guard<std::mutex> lock(p->mu);
                             if (s->epoch != epoch) return;
                             s->writing = false;
                             if (s->closed) return;
                             if (ec) {
                                 p->arm(s);
                                 return;
                             }
                             if (!(s->want & CURL_POLL_OUT)) return;
                             p->on_socket(s, CURL_CSELECT_OUT);
                         });
    }
    return true;
}

void Shard::on_socket(const std::shared_ptr<Sock>& s, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, s->fd, flags, &running);
    check_done();
    if (!s->closed) arm(s);
}

int Shard::timer_cb(CURLM*, long ms, void* userp) {
    // curl's timer is kept lazily: a wait that ends no later than curl asks
    // stays (curl re-reports what is left when it fires early, and a removed
    // timer that still fires finds nothing to do), so a request that changes
    // only a distant deadline costs no timer update.
    auto* sh = static_cast<Shard*>(userp);
    if (ms < 0) return 0;
    std::weak_ptr<Shard> wp = sh->weak_from_this();
    if (ms == 0 && sh->starting) return 0;
    if (ms == 0) {
        // "Run now": right after the current call, without a trip through
        // the reactor's timer queue.
        asio::defer(sh->home, [wp] {
            if (auto p = wp.lock()) {
                std::lock_guard<std::mutex> lock(p->mu);
                p->on_timeout();
            }
        });
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (sh->armed && *sh->armed <= deadline) return 0;
    sh->armed = deadline;
    sh->timer.expires_at(deadline);
    sh->timer.async_wait([wp](const asio::error_code& ec) {
        if (ec) return;
        if (auto p = wp.lock()) {
            std::lock_guard<std::mutex> lock(p->mu);
            p->armed.reset();
            p->on_timeout();
        }
    });
    return 0;
}

void Shard::on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    check_done();
}

void Shard::add(const std::shared_ptr<Transfer>& t) {
    active.emplace(t->easy, t);
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
        active.erase(t->easy);
        t->done = true;
        t->result = CURLE_FAILED_INIT;
        fire(t->head_waiter);
    }
}

void Shard::check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        std::shared_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        t->done = true;
        t->result = result;
        if (result == CURLE_OK && !t->head_done && t->status >= 200) t->head_done = true;
        fire(t->head_waiter);
        fire(t->body_waiter);
    }
}

void Shard::cancel(const std::shared_ptr<Transfer>& t) {
    if (t->head_done || t->done) return;
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    t->done = true;
    t->cancelled = true;
    t->result = CURLE_ABORTED_BY_CALLBACK;
    fire(t->head_waiter);
}

void Shard::unpause(Transfer& t) {
    if (t.paused && !t.done) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        check_done();
    }
}

// What a blocking caller does while it waits for a reply: it reads the
// transfer's socket itself, on its own thread, once it is readable (polling
// it while it waits awake, then sleeping on it), so a reply costs no
// hand-off between threads. The socket is claimed meanwhile (from the moment
// curl first asks to read it, see socket_cb): the worker neither watches it
// nor competes for the shard's lock over it. Giving the claim up hands the
// watch back to the worker.
struct ReplyPoll final : common::runtime::WaitHook {
    Shard* shard = nullptr;
    Transfer* t = nullptr;

    ReplyPoll() = default;
    ReplyPoll(const ReplyPoll&) = delete;
    ReplyPoll& operator=(const ReplyPoll&) = delete;
    ~ReplyPoll() {
        common::runtime::clear_wait_hook(this);
        release();
    }

    // Starts watching the transfer's socket, with the shard's lock held:
    // only a blocking caller. Claims the socket unless curl's first request
    // to read it already did. Then, with the lock released, `install`.
    void aim(Shard* sh, Transfer& tr) {
        if (!tr.waker) return;
        shard = sh;
        t = &tr;
        tr.caller_reads = true;
        if (!tr.claimed) {
            auto it = sh->socks.find(tr.sockfd);
            if (it != sh->socks.end() && !it->second->closed && (it->second->want & CURL_POLL_IN)) {
                sh->claim(tr, it->second);
                sh->set_watch(tr, int(tr.sockfd));
            }
        }
    }
    // Becomes the caller's hook (without a shard's lock held: a hook it
    // replaces gives its own claim up).
    void install() {
        if (t) common::runtime::set_wait_hook(this);
    }
    // Stops watching, with the shard's lock held.
    void release_locked() {
        if (!t) return;
        t->caller_reads = false;
        shard->unclaim(*t);
        t = nullptr;
    }
    void release() {
        if (!t) return;
        std::lock_guard<std::mutex> lock(shard->mu);
        release_locked();
    }

    bool poll() override {
        int fd = t ? t->watch_fd.load(std::memory_order_acquire) : -1;
        if (fd < 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) return false;
        std::lock_guard<std::mutex> lock(shard->mu);
        std::shared_ptr<Sock> s = t->claimed;  // a copy: curl may stop watching it inside on_socket
        if (!s || s->closed || s->fd != fd || !(s->want & CURL_POLL_IN)) {
            // Not for curl to read now: wait for curl to ask again.
            if (t->watch_fd.load(std::memory_order_relaxed) == fd) t->watch_fd.store(-1);
            return false;
        }
        shard->on_socket(s, CURL_CSELECT_IN);
        return true;
    }
    int descriptor() override { return t ? t->watch_fd.load(std::memory_order_acquire) : -1; }
    bool sleeps() override { return t != nullptr; }
    void detach() override { release(); }
};

namespace {

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    std::string_view line(data, len);
    if (t->head_done) {
        // Header lines after the body are trailers.
        std::string_view l = trim(line);
        size_t colon = l.find(':');
        if (!l.empty() && colon != std::string_view::npos) {
            t->trailers.push_back({lower(trim(l.substr(0, colon))), std::string(trim(l.substr(colon + 1))), false});
        }
        return len;
    }
    if (line.substr(0, 5) == "HTTP/") {
        t->in_block = true;
        t->headers.clear();
        t->headers.reserve(4);
        std::string_view rest = trim(line);
        size_t sp = rest.find(' ');
        t->version = std::string(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        uint16_t status = 0;
        size_t i = 0;
        for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
            status = static_cast<uint16_t>(status * 10 + (rest[i] - '0'));
        }
        t->status = status;
        t->reason = std::string(trim(rest.substr(i)));
        return len;
    }
    std::string_view l = trim(line);
    if (l.empty()) {
        if (t->in_block && t->status >= 200) {
            t->head_done = true;
            fire(t->head_waiter);
        }
        t->in_block = false;
        return len;
    }
    size_t colon = l.find(':');
    if (colon != std::string_view::npos) {
        // Built in place: the name lower-cased where it lies.
        Header& h = t->headers.emplace_back();
        h.name.assign(trim(l.substr(0, colon)));
        for (char& c : h.name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        h.value.assign(trim(l.substr(colon + 1)));
    }
    return len;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * n;
    if (!t->head_done) {
        t->head_done = true;
        fire(t->head_waiter);
    }
    if (t->abandoned) {
        t->discarded += len;
        return t->discarded > kDrainLimit ? 0 : len;
    }
    if (t->collect_all) {
        t->whole.append(data, len);
        return len;
    }
    if (t->buffered >= kHighWater) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, len);
    t->buffered += len;
    fire(t->body_waiter);
    return len;
}

CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    X509_STORE* st = pool->cert_store();
    if (!st) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), st);
    return CURLE_OK;
}

template <class Init>
auto wait_on(Init&& init) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::forward<Init>(init), asio::use_awaitable);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char* env(const char* upper, const char* lower_name) {
    const char* v = std::getenv(upper);
    if (!v || !*v) v = std::getenv(lower_name);
    return v && *v ? v : nullptr;
}

// Sets up a new easy handle with what every request of its kind shares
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
    // Over TLS, wait for a connection being set up that may turn out to carry
    // HTTP/2 (one connection for many calls); plain http is HTTP/1.1 only, so
    // a call never waits for another's connection there.
    set(CURLOPT_PIPEWAIT, https ? 1L : 0L);
    // Proxies as read from the environment; "" turns curl's own lookup off.
    set(CURLOPT_PROXY, (https ? s.https_proxy : s.http_proxy).c_str());
    set(CURLOPT_NOPROXY, s.no_proxy.c_str());
    // The certificate store is the pool's own (built-in roots plus the
    // system's), installed on each TLS context; curl loads none of its own.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<Pool*>(&pool)));
    // Connection sockets are opened and closed through the shard, which keeps
    // their watch while they are cached.
    set(CURLOPT_OPENSOCKETFUNCTION, &Shard::open_socket_cb);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&shard));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Shard::close_socket_cb);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&shard));
    return ok;
}

// Sets what is the request's own on the transfer's handle (set up by
// `configure_easy` for the request's kind); false when curl refused it.
bool prepare(Transfer& t, const Request& r) {
    Easy& slot = *t.slot;
    CURL* e = slot.handle;
    bool ok = true;
    auto set = [&](CURLoption o, auto v) {
        if (curl_easy_setopt(e, o, v) != CURLE_OK) ok = false;
    };
    // The URL, parsed here as curl would parse it (the same flags), unless
    // the handle's last URL was the same. A URL this parse refuses is left to
    // curl, which reports it.
    if (slot.url_text != r.url) {
        CURLUcode uc = curl_url_set(slot.url, CURLUPART_URL, r.url.c_str(),
                                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        if (uc == CURLUE_OK) slot.url_text = r.url;
        else slot.url_text.clear();
    }
    set(CURLOPT_CURLU, slot.url_text.empty() ? static_cast<CURLU*>(nullptr) : slot.url);
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // Method and body. A plain GET first: a handle keeps the method of its
    // last request.
    const std::string& m = r.method;
    set(CURLOPT_HTTPGET, 1L);
    if (m == "GET" && !r.body) {
    } else if (m == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        if (m != "POST") {
            set(CURLOPT_CUSTOMREQUEST, m.c_str());
            slot.custom_method = true;
        }
        if (r.body || m == "POST") {
            static const char empty[] = "";
            set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body ? r.body->size() : 0));
            set(CURLOPT_POSTFIELDS, r.body ? r.body->data() : empty);
        }
    }
    // Headers: ours in order, "accept: */*" unless given, and none of curl's
    // own Expect or Content-Type (which it adds only to a request with a body).
    // The handle's list serves again for the same headers.
    bool sends_body = r.body || m == "POST";
    bool same = slot.header_list && slot.listed_body == sends_body && slot.listed.size() == r.headers.size() &&
                std::equal(r.headers.begin(), r.headers.end(), slot.listed.begin(), [](const Header& a, const Header& b) {
                    return a.name == b.name && a.value == b.value;
                });
    if (!same) {
        if (slot.header_list) curl_slist_free_all(slot.header_list);
        slot.header_list = nullptr;
        slot.listed.clear();
        curl_slist* list = nullptr;
        bool listed = true;
        auto append = [&](const char* line) {
            curl_slist* n = curl_slist_append(list, line);
            if (!n) listed = false; else list = n;
        };
        if (!find_header(r.headers, "accept")) append("accept: */*");
        if (sends_body && !find_header(r.headers, "expect")) append("Expect:");
        if (sends_body && !find_header(r.headers, "content-type")) append("Content-Type:");
        std::string line;
        for (const Header& h : r.headers) {
            // curl sends "name;" as a header with an empty value.
            line.assign(h.name);
            if (h.value.empty()) {
                line += ';';
            } else {
                line += ": ";
                line += h.value;
            }
            append(line.c_str());
        }
        if (!listed) {
            curl_slist_free_all(list);
            return false;
        }
        slot.header_list = list;
        slot.listed = r.headers;
        slot.listed_body = sends_body;
    }
    set(CURLOPT_HTTPHEADER, slot.header_list);
    return ok;
}

HttpError transfer_error(const Transfer& t) {
    std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    // A URL that curl cannot use is a request that cannot be built (never retried).
    bool unusable = t.result == CURLE_URL_MALFORMAT || t.result == CURLE_UNSUPPORTED_PROTOCOL;
    return HttpError(unusable ? HttpErrorKind::Builder : HttpErrorKind::Request, t.url,
                     std::make_shared<CurlError>(int(t.result), std::move(msg)));
}

HttpError body_error(const Transfer& t) {
    std::string msg = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return HttpError(HttpErrorKind::Body, std::nullopt, std::make_shared<CurlError>(int(t.result), std::move(msg)));
}

}  // namespace

}  // namespace detail

// ---------------------------------------------------------------------------

ClientSettings ClientSettings::from_environment() {
    ClientSettings s;
    if (!std::getenv("REQUEST_METHOD")) {
        const char* all = detail::env("ALL_PROXY", "all_proxy");
        const char* http = detail::env("HTTP_PROXY", "http_proxy");
        const char* https = detail::env("HTTPS_PROXY", "https_proxy");
        s.http_proxy = http ? http : all ? all : "";
        s.https_proxy = https ? https : all ? all : "";
        const char* no = detail::env("NO_PROXY", "no_proxy");
        s.no_proxy = no ? no : "";
    }
    std::string pem = builtin_root_pem;
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file && *file) {
        pem += '\n';
        pem += detail::read_file(file);
    } else {
        for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                              "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
            std::string system = detail::read_file(p);
            if (!system.empty()) {
                pem += '\n';
                pem += system;
                break;
            }
        }
    }
    s.ca_pem = std::make_shared<const std::string>(std::move(pem));
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (dir && *dir) s.ca_dir = std::string(dir);
    return s;
}

HttpClient::HttpClient(Private, ClientSettings settings) : settings_(std::move(settings)) {
    auto pool = std::make_shared<detail::Pool>(settings_);
    if (pool->init()) {
        pool_ = std::move(pool);
    } else {
        init_error_ = "the HTTP client's connection pool could not be created";
    }
}

HttpClient::~HttpClient() = default;

std::shared_ptr<const HttpClient> HttpClient::create() { return create(ClientSettings::from_environment()); }

std::shared_ptr<const HttpClient> HttpClient::create(ClientSettings settings) {
    return std::make_shared<HttpClient>(Private{}, std::move(settings));
}

RequestBuilder HttpClient::request(std::string_view method, std::string_view url) const {
    return RequestBuilder(shared_from_this(), method, url);
}

void HttpClient::debug(DebugWriter& w) const {
    w.begin_struct("HttpClient");
    w.field("http_proxy");
    w.str(settings_.http_proxy);
    w.field("https_proxy");
    w.str(settings_.https_proxy);
    w.field("no_proxy");
    w.str(settings_.no_proxy);
    w.end_struct();
}

Result<std::shared_ptr<detail::Transfer>, HttpError> HttpClient::start(const Request& request,
                                                                      const asio::any_io_executor& ex) const {
    if (!pool_) return Err{HttpError::builder(init_error_.value_or("no connection pool"), request.url)};
    if (!pool_->bind(ex)) {
        return Err{HttpError::builder("the HTTP client's connection pool could not be created", request.url)};
    }
    auto t = std::make_shared<detail::Transfer>();
    t->pool = pool_;
    t->shard = &pool_->shard();
    t->url = request.url;
    t->body = request.body;
    bool https = request.url.size() >= 6 && (request.url[4] == 's' || request.url[4] == 'S');
    t->slot = t->shard->take_easy(*pool_, https);
    t->easy = t->slot ? t->slot->handle : nullptr;
    if (!t->easy || !detail::prepare(*t, request)) {
        return Err{HttpError::builder("the HTTP client refused the request", request.url)};
    }
    detail::Shard* pool = t->shard;
    // A blocking caller reads the reply itself (see ReplyPoll).
    t->waker = common::runtime::current_waker();
    t->caller_reads = t->waker != nullptr;
    {
        // Start it here and now: curl connects (or takes a pooled
        // connection) and sends on this thread.
        std::lock_guard<std::mutex> lock(pool->mu);
        pool->starting = true;
        pool->add(t);
        pool->starting = false;
        if (!t->done) pool->on_timeout();
    }
    return t;
}

namespace {

bool is_followed_redirect(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect target, resolved against the URL that gave the redirect.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    auto b = common::url::Url::parse(base);
    if (!b) return std::nullopt;
    auto next = common::url::Url::parse(location, b.value());
    if (!next) return std::nullopt;
    return next.value().href();
}

// scheme://host:port of an absolute URL, lower-cased.
std::string origin_of(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    size_t end = url.find_first_of("/?#", start + 3);
    std::string o = url.substr(0, end);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

}  // namespace

asio::awaitable<Result<Response, HttpError>> HttpClient::execute(const Request& original) const {
    int followed = 0;
    // The request as sent now: the caller's, or after a redirect a copy of
    // it rewritten for the next hop.
    std::optional<Request> redirected;
    const Request* sending = &original;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // One exchange: started here, then its reply's head awaited.
        auto started = start(*sending, ex);
        if (!started) co_return Err{std::move(started).error()};
        std::shared_ptr<detail::Transfer> t = std::move(started).value();
        detail::Shard* pool = t->shard;
        detail::ReplyPoll poll;
        co_await detail::wait_on([&](auto handler) {
            // A cancelled operation stops the transfer if its reply has not begun.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<detail::Transfer> wt = t;
                slot.assign([wt, pool](asio::cancellation_type) {
                    if (auto tt = wt.lock()) {
                        std::lock_guard<std::mutex> lock(pool->mu);
                        pool->cancel(tt);
                    }
                });
            }
            {
                std::lock_guard<std::mutex> lock(pool->mu);
                t->head_waiter = detail::make_waiter(std::move(handler));
                if (t->head_done || t->done) {
                    detail::fire(t->head_waiter);
                } else {
                    poll.aim(pool, *t);
                }
            }
            poll.install();
        });
        common::runtime::clear_wait_hook(&poll);
        {
            std::lock_guard<std::mutex> lock(pool->mu);
            poll.release_locked();
            // What the caller does not wait for (the rest of the body, a drain)
            // is the worker's again.
            t->caller_reads = false;
            pool->unclaim(*t);
        }
        if (t->cancelled) throw asio::system_error(asio::error::operation_aborted);
        if (!t->head_done) {
            if (t->done) co_return Err{detail::transfer_error(*t)};
            co_return Err{HttpError(HttpErrorKind::Request, sending->url,
                                    std::make_shared<MessageError>("the transfer ended without a reply"))};
        }
        // The head no longer changes: its version in the reply's spelling.
        std::string& v = t->version;
        if (v == "HTTP/2.0") v = "HTTP/2";
        else if (v.empty()) v = "HTTP/1.1";
        Result<Response, HttpError> r = Response(std::move(t));
        Response& resp = r.value();
        const std::string* location = resp.header("location");
        if (!is_followed_redirect(resp.status()) || !location) co_return r;
        if (followed == 10) {
            co_return Err{HttpError(HttpErrorKind::Redirect, sending->url,
                                    std::make_shared<MessageError>("too many redirects"))};
        }
        auto next = resolve(sending->url, *location);
        if (!next) co_return r;
        {
            size_t c = next->find(':');
            std::string sch = c == std::string::npos ? "" : next->substr(0, c);
            for (char& ch : sch) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (sch != "http" && sch != "https") {
                co_return Err{HttpError(HttpErrorKind::Redirect, sending->url,
                                        std::make_shared<MessageError>("URL scheme is not allowed"))};
            }
        }
        uint16_t status = resp.status();
        if (!redirected) redirected = original;
        Request& request = *redirected;
        sending = &request;
        // 303, and 301/302 after a POST, continue as a GET without a body.
        if ((status == 303 && request.method != "HEAD") ||
            ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const Header& h) {
                return h.name == "content-type" || h.name == "content-length" || h.name == "content-encoding" ||
                       h.name == "transfer-encoding";
            });
        }
        if (origin_of(*next) != origin_of(request.url)) {
            std::erase_if(request.headers, [](const Header& h) {
                return h.name == "authorization" || h.name == "cookie" || h.name == "proxy-authorization" ||
                       h.name == "www-authenticate";
            });
        }
        request.url = std::move(*next);
        ++followed;
    }
}

// ---------------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)), status_(t_->status) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        this->~Response();
        new (this) Response(std::move(other));
    }
    return *this;
}

namespace {
const std::string kNoText;
const Headers kNoHeaders;
}  // namespace

const std::string& Response::reason() const { return t_ ? t_->reason : kNoText; }
const std::string& Response::version() const { return t_ ? t_->version : kNoText; }
const Headers& Response::headers() const { return t_ ? t_->headers : kNoHeaders; }
const std::string& Response::url() const { return t_ ? t_->url : kNoText; }

Response::~Response() {
    if (!t_) return;
    detail::Shard* pool = t_->shard;
    if (!pool) return;
    std::lock_guard<std::mutex> lock(pool->mu);
    if (t_->done) return;
    // Drained (so its connection can be reused) or cut off, in the background.
    t_->abandoned = true;
    t_->whole = std::string();
    t_->chunks.clear();
    t_->buffered = 0;
    pool->unpause(*t_);
}

namespace detail {

bool Transfer::take_available() {
    if (!chunks.empty()) {
        r_pending = std::move(chunks);
        chunks.clear();
        buffered = 0;
        shard->unpause(*this);
        return true;
    }
    if (done) {
        r_body_done = true;
        if (result != CURLE_OK) r_body_error = detail::body_error(*this);
        r_trailers = std::move(trailers);
        return true;
    }
    return false;
}

namespace {
// Takes what the transfer has when it wakes, then resumes the reader.
struct TakeThenFire final : Waiter {
    Transfer* t;
    std::unique_ptr<Waiter> inner;
    void fire() override {
        t->take_available();
        inner->fire();
    }
};
}  // namespace
}  // namespace detail

asio::awaitable<void> Response::fill() {
    detail::Transfer* t = t_.get();
    if (t->r_body_done || !t->r_pending.empty()) co_return;
    detail::Shard* pool = t->shard;
    {
        std::lock_guard<std::mutex> lock(pool->mu);
        if (t->take_available()) co_return;
    }
    co_await detail::wait_on([&](auto handler) {
        std::lock_guard<std::mutex> lock(pool->mu);
        auto w = detail::make_waiter(std::move(handler));
        if (t->take_available()) {
            w->fire();
            return;
        }
        auto again = std::make_unique<detail::TakeThenFire>();
        again->t = t;
        again->inner = std::move(w);
        t->body_waiter = std::move(again);
    });
}

asio::awaitable<Result<Frame, HttpError>> Response::frame() {
    if (!t_) co_return Frame{};
    co_await fill();
    detail::Transfer* t = t_.get();
    if (!t->r_pending.empty()) {
        Frame f;
        f.kind = Frame::Kind::Data;
        f.data = std::move(t->r_pending.front());
        t->r_pending.pop_front();
        co_return f;
    }
    if (t->r_body_error) co_return Err{*t->r_body_error};
    if (!t->r_trailers_given && !t->r_trailers.empty()) {
        t->r_trailers_given = true;
        Frame f;
        f.kind = Frame::Kind::Trailers;
        f.trailers = t->r_trailers;
        co_return f;
    }
    co_return Frame{};
}

namespace {
// The pieces of a body in order, as one text (the only piece moved, not copied).
void append_pieces(std::string& out, detail::ChunkQueue& pieces) {
    for (auto& p : pieces) {
        if (out.empty()) out = std::move(p);
        else out += p;
    }
    pieces.clear();
}

// With the shard's lock held, for a transfer that has ended: the rest of its
// body into `out`; its error and trailers stay with the reply.
void take_ended(detail::Transfer& t, std::string& out) {
    append_pieces(out, t.r_pending);
    if (!t.collect_all) append_pieces(out, t.chunks);
    else out = std::move(t.whole);
    t.chunks.clear();
    t.buffered = 0;
    t.r_body_done = true;
    if (t.result != CURLE_OK) t.r_body_error = detail::body_error(t);
    t.r_trailers = std::move(t.trailers);
}
}  // namespace

std::optional<Result<std::string, HttpError>> Response::bytes_now() {
    std::string out;
    if (!t_) return Result<std::string, HttpError>(std::move(out));
    detail::Transfer* t = t_.get();
    if (!t->r_body_done) {
        std::lock_guard<std::mutex> lock(t->shard->mu);
        if (!t->done) return std::nullopt;
        take_ended(*t, out);
    } else {
        append_pieces(out, t->r_pending);
    }
    if (t->r_body_error) return Result<std::string, HttpError>(Err{*t->r_body_error});
    return Result<std::string, HttpError>(std::move(out));
}

asio::awaitable<Result<std::string, HttpError>> Response::bytes() {
    if (auto now = bytes_now()) co_return std::move(*now);
    std::string out;
    detail::Transfer* t = t_.get();
    detail::Shard* shard = t->shard;
    bool waits = false;
    if (!t->r_body_done) {
        std::lock_guard<std::mutex> lock(shard->mu);
        if (t->done) {
            // Ended meanwhile.
            take_ended(*t, out);
        } else if (!t->collect_all) {
            // The rest of the body is collected in one buffer, sized from the
            // announced length (within reason: the announcement is the server's).
            t->collect_all = true;
            size_t have = t->buffered;
            for (const auto& p : t->r_pending) have += p.size();
            size_t want = have;
            if (const std::string* cl = header("content-length")) {
                size_t n = 0;
                bool digits = !cl->empty() && cl->size() <= 18;
                for (char c : *cl) {
                    if (c < '0' || c > '9') digits = false;
                    else n = n * 10 + size_t(c - '0');
                }
                if (digits) want = std::max(want, std::min(n, detail::kReserveLimit));
            }
            std::string whole;
            whole.reserve(want);
            for (auto& p : t->r_pending) whole += p;
            t->r_pending.clear();
            for (auto& c : t->chunks) whole += c;
            t->chunks.clear();
            t->buffered = 0;
            t->whole = std::move(whole);
            shard->unpause(*t);
            waits = !t->done;
            if (!waits) {
                out = std::move(t->whole);
                t->r_body_done = true;
                if (t->result != CURLE_OK) t->r_body_error = detail::body_error(*t);
                t->r_trailers = std::move(t->trailers);
            }
        } else {
            waits = true;
        }
    } else {
        append_pieces(out, t->r_pending);
    }
    if (waits) {
        detail::ReplyPoll poll;
        co_await detail::wait_on([&](auto handler) {
            {
                std::lock_guard<std::mutex> lock(shard->mu);
                auto w = detail::make_waiter(std::move(handler));
                if (t->done) {
                    w->fire();
                    return;
                }
                t->body_waiter = std::move(w);
                t->waker = common::runtime::current_waker();
                poll.aim(shard, *t);
            }
            poll.install();
        });
        common::runtime::clear_wait_hook(&poll);
        poll.release();
        // Done: curl writes nothing more to this transfer.
        t->r_body_done = true;
        if (t->result != CURLE_OK) t->r_body_error = detail::body_error(*t);
        t->r_trailers = std::move(t->trailers);
        out = std::move(t->whole);
    }
    if (t->r_body_error) co_return Err{*t->r_body_error};
    co_return out;
}

}  // namespace dezudad_http
