// A shard's sockets and timer: curl's socket, open/close and timer
// callbacks, the worker's waits on them, and transfers added, ended and
// cancelled. Everything here runs with the shard's lock held.
#include "http/pool_detail.hpp"

#include <asio/defer.hpp>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dezudad_http {
namespace detail {

void Shard::forget(const std::shared_ptr<Sock>& s) {
    if (s->closed) return;
    s->closed = true;
    if (s->registered) {
        asio::error_code ec;
        s->sd.close(ec);  // the duplicate; pending waits end as cancelled
        s->registered = false;
    } else if (s->dup_fd >= 0) {
        ::close(s->dup_fd);
    }
    s->dup_fd = -1;
}

bool Shard::register_sock(const std::shared_ptr<Sock>& s) {
    if (s->registered) return true;
    // The duplicate is made with the socket (socket_cb); registering it with
    // the reactor waits until a worker watches it (a socket its blocking
    // caller waits on alone never is).
    if (s->dup_fd < 0) s->dup_fd = ::fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
    if (s->dup_fd < 0) return false;
    asio::error_code ec;
    s->sd.assign(s->dup_fd, ec);
    if (ec) {
        errno = ec.value();  // for the caller's report
        return false;
    }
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
        // Its callers no longer watch it (curl wants nothing of it), so they
        // give their claims up; the last one given up leaves nothing for the
        // worker to watch.
        if (it != sh->socks.end()) it->second->want = 0;
        if (t && t->claimed && t->claimed->fd == fd) sh->unclaim(*t);
        if (it == sh->socks.end()) return 0;
        while (!it->second->claimers.empty()) sh->unclaim(*it->second->claimers.back());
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
        // Its duplicate (what the worker's reactor watches) is made now, while
        // the call that opened the socket can still fail alone: made later,
        // when a worker first watches it, a descriptor refused would leave a
        // kept connection that only a caller could read.
        int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) {
            // Not -1 to curl, which would give up the whole multi handle
            // (every transfer of the shard would wait forever): this one fails.
            if (t) t->refuse("could not watch a socket", errno);
            sh->fail_later(easy);
            return 0;
        }
        s = std::make_shared<Sock>(sh->home, fd);
        s->dup_fd = d;
        sh->socks.emplace(fd, s);
    } else {
        s = it->second;
    }
    s->want = what;
    if (t && !s->tls_tagged && t->slot && t->slot->https) sh->tag_tls(*t, *s);
    // A blocking caller waits on its transfer's socket itself (for the
    // connection, the request and the reply): claimed before the worker
    // would start watching it.
    if (t && t->caller_reads && (what & (CURL_POLL_IN | CURL_POLL_OUT))) sh->claim(*t, s);
    if (!sh->arm(s)) {
        // Not -1 to curl, which would give up the whole multi handle (every
        // transfer of the shard would wait forever): this one fails.
        if (t) t->refuse("could not watch a socket", errno);
        sh->fail_later(easy);
        return 0;
    }
    // Every caller that claims the socket watches it for what curl now
    // wants, whichever transfer curl named: the worker does not while any
    // claims it (a reader's claim and another transfer's upload on one
    // HTTP/2 connection would otherwise leave the write watched by nobody).
    short events = poll_events(what);
    for (Transfer* c : s->claimers) sh->set_watch(*c, int(fd), events);
    (void)sockp;
    return 0;
}

void Shard::tag_tls(Transfer& t, Sock& s) {
    // The session exists once curl has begun its handshake, which it does
    // after asking for the socket at least once: a later call tags it,
    // before anything of a reply can be read.
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return;
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return;
    s.tls_tagged = tag_tls_socket(info->internals, s.fd);
}

void Shard::peer_ended_tls(const void* ssl) {
    // A session curl has not yet asked a socket for is the one it is being
    // run for (a tunnel's outer session, say), if any.
    curl_socket_t fd = tls_socket(ssl);
    if (fd == CURL_SOCKET_BAD) fd = acting;
    if (fd != CURL_SOCKET_BAD) news.push_back(fd);
}

curl_socket_t Shard::open_socket_cb(void* userp, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(userp);
    curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) t->shard->owned.insert(fd);
    else t->refuse("could not open a socket", errno);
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
    bool write = (s->want & CURL_POLL_OUT) && !s->writing && s->claims.load(std::memory_order_relaxed) == 0;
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
                             std::lock_guard<detail::GatedMutex> lock(p->mu);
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
                             std::lock_guard<detail::GatedMutex> lock(p->mu);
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

void Shard::run_socket(curl_socket_t fd, int flags) {
    int running = 0;
    acting = fd;
    curl_multi_socket_action(multi, fd, flags, &running);
    acting = CURL_SOCKET_BAD;
}

void Shard::on_socket(const std::shared_ptr<Sock>& s, int flags) {
    run_socket(s->fd, flags);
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
                std::lock_guard<detail::GatedMutex> lock(p->mu);
                p->on_timeout();
            }
        });
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (sh->armed && *sh->armed <= deadline) return 0;
    sh->armed = deadline;
    unsigned gen = ++sh->timer_gen;
    // The wait keeps its timer alive until it ends.
    auto timer = std::make_shared<asio::steady_timer>(sh->home, deadline);
    timer->async_wait([wp, timer, gen](const asio::error_code& ec) {
        if (ec) return;
        if (auto p = wp.lock()) {
            std::lock_guard<detail::GatedMutex> lock(p->mu);
            if (p->timer_gen != gen) return;  // a newer wait took over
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

std::atomic<std::uint64_t> connection_reruns{0};

void Shard::check_done() {
    // A connection's end that one transfer read is news to every other
    // transfer on it, but curl hands a socket's readiness to the first
    // transfer it runs, and the others look at the socket themselves. A TLS
    // session ended by the peer (close_notify) leaves the socket with
    // nothing to read until the peer also closes TCP, which may take long or
    // never come; and the transfer that read the close_notify may not even
    // fail at once (it hands over the data that came before it). So the
    // socket of a transfer that failed, and one whose peer ended its TLS
    // session, is run as if it were readable again, until two turns in a
    // row end no transfer (a transfer may first hand over what it holds; on
    // a live connection they only read nothing). Only those connections are
    // run, so a turn costs what their transfers cost, whatever else the
    // shard has waiting; the common turn pays one empty check.
    std::vector<curl_socket_t> ending;
    int idle = 0;
    for (;;) {
        bool ended = false;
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
            ended = true;
            if (result != CURLE_OK && t->sockfd != CURL_SOCKET_BAD) news.push_back(t->sockfd);
            if (!t->head_done) end_head(*t);
            fire(t->head_waiter);
            fire(t->body_waiter);
        }
        if (ending.empty() && news.empty()) return;
        for (curl_socket_t fd : news) {
            if (std::find(ending.begin(), ending.end(), fd) == ending.end()) ending.push_back(fd);
        }
        bool fresh = !news.empty();
        news.clear();
        if (ended || fresh) idle = 0;
        else if (++idle > 1) return;
        // Run again those whose transfers still wait to read them (a failed
        // connection curl has closed is gone from `socks`).
        bool ran = false;
        for (curl_socket_t fd : ending) {
            auto s = socks.find(fd);
            if (s == socks.end() || s->second->closed || !(s->second->want & CURL_POLL_IN)) continue;
            connection_reruns.fetch_add(1, std::memory_order_relaxed);
            run_socket(fd, CURL_CSELECT_IN);
            ran = true;
        }
        if (!ran && news.empty()) return;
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

void Shard::fail_later(CURL* easy) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::weak_ptr<Transfer> wt = it->second;
    std::weak_ptr<Shard> wp = weak_from_this();
    asio::defer(home, [wp, wt] {
        auto p = wp.lock();
        auto t = wt.lock();
        if (!p || !t) return;
        std::lock_guard<detail::GatedMutex> lock(p->mu);
        auto at = p->active.find(t->easy);
        if (t->done || at == p->active.end() || at->second != t) return;
        p->active.erase(at);
        curl_multi_remove_handle(p->multi, t->easy);
        t->done = true;
        t->result = CURLE_COULDNT_CONNECT;
        fire(t->head_waiter);
        fire(t->body_waiter);
    });
}

void Shard::unpause(Transfer& t) {
    if (t.paused && !t.done) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        check_done();
    }
}


}  // namespace detail

std::uint64_t connection_reruns() { return detail::connection_reruns.load(std::memory_order_relaxed); }

}  // namespace dezudad_http
