// A shard's sockets and timer: curl's socket, open/close and timer
// callbacks, the worker's waits on them, and transfers added, ended and
// cancelled. Everything here runs with the shard's lock held.
#include "http/pool_detail.hpp"
#include "http/quirks.hpp"
#include "http/testing.hpp"

#include <asio/defer.hpp>


#include <algorithm>
#include <cerrno>
#include <cstring>

#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dezudad_http {
namespace detail {

std::atomic<bool> readiness_watched{true};

namespace {
// How many times one look at the shard's sockets runs again the connections
// read from without handing anything over (see check_done).
constexpr int kFollowTurns = 4;
// A test seam (see http/testing.hpp): how long the shard pauses before it
// runs again the connections a run read from (0: not at all).
std::atomic<int> follow_pause_ms{0};
}  // namespace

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
    // A transfer that leaves its connection for another: libcurl 7.88 sends
    // a request again on a new connection when the reused one ended before
    // any byte of its reply, one transfer per run, and the others on the
    // connection wait for a run of their own. News for that connection.
    if (t && what != CURL_POLL_REMOVE && t->sockfd != CURL_SOCKET_BAD && t->sockfd != fd) {
        sh->news.push_back(t->sockfd);
    }
    // The socket the transfer waits on (see ReplyPoll).
    if (t && what != CURL_POLL_REMOVE) {
        if (t->sockfd != fd) sh->note_socket_user(*t, fd);
        t->sockfd = fd;
        auto o = sh->owned.find(fd);
        t->sock_serial = o == sh->owned.end() ? 0 : o->second;
    }
    auto it = sh->socks.find(fd);
    if (what == CURL_POLL_REMOVE) {
        // Idle in curl's pool, unless a transfer still holds it (paused).
        if (t && t->slot && t->slot->https && sh->owned.count(fd)) sh->note_idle_tls(*t, fd);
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
    if (!sh->idle_tls.empty()) sh->forget_idle_tls(fd);
    // (For none of the transfers: a connection curl closes, see
    // Shard::conn_closing.)
    if (!t && quirk_on(Quirk::connection_closed_late)) sh->conn_closing(fd);
    // A socket curl asks to watch for none of the transfers (for a
    // connection it closes: libcurl 8 first waits for the peer's
    // close_notify, reading what comes for up to two seconds) whose
    // connection failed a transfer is not read: that wait would take in
    // whatever the peer still sends (a flood of frames, at a core's worth).
    // The connection is reset at once, which ends curl's wait at its next
    // run, and curl closes it.
    if (!t && (what & CURL_POLL_IN) && quirk_on(Quirk::failed_connection_read_on_close) && sh->take_failed(fd)) {
        reset_connection(fd);
        sh->news.push_back(fd);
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
    // What curl wants, said anew, is watched again in full.
    s->write_stalled = false;
    if (t && t->slot && t->slot->https) {
        s->tls = true;
        if (!s->tls_tagged) sh->tag_tls(*t, *s);
    }
    // A connection whose peer ended its session has nothing more to read:
    // a transfer that now waits to read it (one that took it from the pool
    // after the end was read, say) is run at once.
    if (s->peer_ended && (what & CURL_POLL_IN)) sh->news.push_back(fd);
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

curl_socket_t Shard::open_socket_cb(void* userp, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->wire_requests != 0) t->shard->note_request_left(*t);  // curl's own resend
    if (t->shard->hold_back(*t)) return CURL_SOCKET_BAD;  // waits for its origin's next connection
    curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) {
        Shard& sh = *t->shard;
        std::uint32_t serial = sh.owned[fd] = ++sh.opened;
        std::uint32_t before = t->opened ? t->opened_serial : 0;
        t->opened = true;
        t->opened_serial = serial;
        if (!t->origin.empty()) {
            ConnFacts& f = sh.conn_facts[serial];
            f.fd = fd;
            f.origin = t->origin;
            f.opened_gated = sh.gated(t->origin);
            f.opened_at = std::chrono::steady_clock::now();
        }
        t->requests_at_open = t->wire_requests;
        // curl's own resend setting up a connection of its own: its origin's
        // held transfers wait for it (see settle_parked).
        if (t->wire_requests != 0) t->setup_since = std::chrono::steady_clock::now();
        if (sh.gated(t->origin)) {
            // A set-up the origin's stream gate gave out, or one curl opens
            // of its own (a racer of the cold race, a resend): each counts
            // against the origin's cap, but only the gate's carries calls
            // it waits for.
            // (A set-up of the cold race the gate took for one of its own,
            // moved to the host's next address, is that same set-up.)
            auto b = before != 0 ? sh.conn_facts.find(before) : sh.conn_facts.end();
            bool moved = b != sh.conn_facts.end() && b->second.gate == t->origin && b->second.opener == t->easy;
            if (moved) b->second.raced = true;
            bool own = t->gate_setup || moved;
            ConnFacts& f = sh.conn_facts[serial];
            f.gate = t->origin;
            f.gate_fd = fd;
            f.opener = own ? t->easy : nullptr;
            sh.gate_for(t->origin).opened(
                serial, own ? StreamGate::CallId(reinterpret_cast<std::uintptr_t>(t->easy)) : 0,
                std::chrono::steady_clock::now());
        }
    } else {
        t->refuse("could not open a socket", errno);
    }
    return fd;
}

int Shard::close_socket_cb(void* userp, curl_socket_t fd) {
    auto* sh = static_cast<Shard*>(userp);
    note_closing(*sh, fd);
    sh->conn_closed(fd);
    sh->owned.erase(fd);
    sh->local_ports.erase(fd);
    sh->known_ends.erase(fd);
    if (!sh->idle_tls.empty()) sh->forget_idle_tls(fd);
    auto it = sh->socks.find(fd);
    if (it != sh->socks.end()) {
        sh->forget(it->second);
        sh->socks.erase(it);
    }
    return ::close(fd);
}

bool Shard::arm(const std::shared_ptr<Sock>& s) {
    if (s->closed || !readiness_watched.load(std::memory_order_relaxed)) return true;
    std::weak_ptr<Shard> wp = weak_from_this();
    bool unclaimed = s->claimers.empty();
    bool read = (s->want & CURL_POLL_IN) && !s->reading && unclaimed;
    bool write = (s->want & CURL_POLL_OUT) && !s->writing && !s->write_stalled && unclaimed;
    if ((read || write) && !register_sock(s)) return false;
    unsigned epoch = s->epoch;
    if (read) {
        s->reading = true;
        s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                         [wp, s, epoch](const asio::error_code& ec) {
                             auto p = wp.lock();
                             if (!p) return;
                             std::lock_guard<detail::GatedMutex> lock(p->mu);
                             if (s->epoch != epoch) return;  // a dropped registration's
                             s->reading = false;
                             if (s->closed || !readiness_watched.load(std::memory_order_relaxed)) return;
                             if (ec || !s->claimers.empty()) {
                                 // Cancelled while curl stopped watching, or its
                                 // blocking callers read it now: wanted again, and
                                 // by the worker?
                                 p->arm(s);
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
                             if (s->closed || !readiness_watched.load(std::memory_order_relaxed)) return;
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
    // A run for writability, or on a socket whose writes stalled, is told
    // by whether it moved bytes (see Sock::write_stalled).
    auto it = socks.find(fd);
    std::shared_ptr<Sock> s = it != socks.end() ? it->second : nullptr;
    std::uint64_t before = 0;
    bool measured = quirk_on(Quirk::h2_writes_nothing) && s && ((flags & CURL_CSELECT_OUT) || s->write_stalled) && socket_traffic(fd, before);
    ++runs;
    curl_multi_socket_action(multi, fd, flags, &running);
    if (!measured || s->closed) return;
    std::uint64_t after = 0;
    if (!socket_traffic(fd, after) || after != before) {
        resume_writes(s);
    } else if ((flags & CURL_CSELECT_OUT) && (s->want & CURL_POLL_OUT) && !s->write_stalled) {
        stall_writes(s);
    }
}

void Shard::note_kept_buffer(Transfer& t) {
    // libcurl 7.88 frees a transfer's receive buffer as the transfer ends
    // only when no other transfer uses its connection; else the handle keeps
    // it until it is cleaned up (an HTTP/2 stream that ends while others on
    // its connection go on). Counted as kept whenever another transfer on
    // the socket has not been taken off (one that curl ended in the same run
    // is counted too: a handle taken for one that kept it costs only its
    // making again). Where the linked libcurl frees it (Quirk::h2_buffer_kept
    // off), nothing is kept.
    if (!quirk_on(Quirk::h2_buffer_kept)) return;
    if (!t.slot || t.slot->reply_buffer <= CURL_MAX_WRITE_SIZE || t.sockfd == CURL_SOCKET_BAD) return;
    // Whether a transfer in `active` names the socket, from the socket's
    // entries (see socket_users): those that no longer stand for one are
    // dropped on the way, so each is passed over at most once.
    auto found = socket_users.find(t.sockfd);
    if (found == socket_users.end()) return;
    auto& list = found->second.list;
    for (std::size_t i = 0; i < list.size();) {
        if (uses_socket(list[i], t.sockfd)) {
            t.slot->keeps_buffer = true;
            return;
        }
        list[i] = list.back();
        list.pop_back();
    }
    socket_users.erase(found);
}

bool Shard::uses_socket(const SocketUser& u, curl_socket_t fd) const {
    auto a = active.find(u.easy);
    return a != active.end() && a->second.get() == u.transfer && u.transfer->sockfd == fd;
}

void Shard::note_socket_user(const Transfer& t, curl_socket_t fd) {
    SocketUsers& users = socket_users[fd];
    if (users.list.size() >= users.weed_at) {
        std::erase_if(users.list, [&](const SocketUser& u) { return !uses_socket(u, fd); });
        users.weed_at = std::max<std::size_t>(8, 2 * users.list.size());
    }
    users.list.push_back({t.easy, &t});
}

void Shard::on_socket(const std::shared_ptr<Sock>& s, int flags) {
    if (!usable()) { end_all_for_exit(); return; }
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
    if (!usable()) { end_all_for_exit(); return; }
    int running = 0;
    ++runs;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    check_done();
}

void Shard::add(const std::shared_ptr<Transfer>& t) {
    active.emplace(t->easy, t);
    t->added_as = ++added;
    if (!usable()) { end_all_for_exit(); return; }  // ended with the others
    arm_backstop();
    if (t->slot && t->slot->https && choose_pipewait(*t)) {
        // Its origin's stream gate gives it out, now or when it may go.
        if (!idle_tls.empty()) end_idle_ended();
        gate_in(t);
        run_gates();
        return;
    }
    if (!idle_tls.empty()) end_idle_ended();
    t->requests_at_add = t->wire_requests;
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
        active.erase(t->easy);
        t->done = true;
        t->result = CURLE_FAILED_INIT;
        fire(t->head_waiter);
    }
}

void Shard::run_open_heads() {
    // libcurl 8 hands an HTTP/2 head's status over as it decodes the header
    // block, and a block it then cannot decode (a bad HPACK index, an
    // oversized string, a table size update) fails the connection in the
    // run that read it: its GOAWAY goes out, but its transfers end only when
    // curl runs the connection again, which on a connection the server keeps
    // open and quiet nothing asks for (whatever ran curl: the socket's
    // readiness, a caller's poll, curl's timer; the block's rest may come in
    // a later read than its status). So while a transfer's head has begun
    // and not ended, each run of curl is followed by one more run of its
    // connection, at once; on a live connection (a head split over reads)
    // that run reads nothing. Its transfer may have ended in that run, curl
    // not having said so yet: the others on the connection still wait.
    // Decided from what the client saw, on every libcurl (libcurl 7.88 hands
    // a head over whole).
    std::vector<curl_socket_t> ran;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < open_heads.size(); ++i) {
        auto [easy, fd] = open_heads[i];
        auto it = active.find(easy);
        if (it == active.end()) continue;
        const Transfer& t = *it->second;
        if (t.done || t.head_done || !t.in_block) continue;
        open_heads[kept++] = open_heads[i];
        if (std::find(ran.begin(), ran.end(), fd) != ran.end()) continue;
        auto s = socks.find(fd);
        if (s == socks.end() || s->second->closed || !(s->second->want & CURL_POLL_IN)) continue;
        ran.push_back(fd);
        // (A run may begin further heads: the list grows behind this loop,
        // and they are looked at in this same pass.)
        run_socket(fd, CURL_CSELECT_IN);
    }
    open_heads.resize(kept);
}

void Shard::check_done() {
    // What curl ended, the connections with news, then those a run read
    // from without handing anything over, run once more (follow_reads), and
    // what those runs ended in turn: until a look finds no such read (on a
    // live connection the run after one reads nothing), or the turns' cap
    // (a peer that keeps sending frames that hand nothing over keeps its
    // socket readable, and each later run is followed so).
    for (int turn = 0;; ++turn) {
        if (!open_heads.empty()) run_open_heads();
        drain_ended();
        bool ran_news = !news.empty();
        if (ran_news) rerun_news();
        if (!open_heads.empty() && ran_news) {
            run_open_heads();
            drain_ended();
        }
        if (turn == kFollowTurns || !follow_reads()) break;
    }
    setups_dropped.clear();
    if (!pipewaiting.empty()) settle_parked();
    if (!gates.empty()) run_gates();
}

bool Shard::follow_reads() {
    // libcurl 8 fails an HTTP/2 connection whose header block it cannot
    // decode (a bad HPACK index, an oversized string, a table size update)
    // in the run of curl that read the block: its GOAWAY goes out, but the
    // transfers end only when curl runs them again, which on a connection
    // the server keeps open and quiet nothing asks for. libcurl 8.14 hands
    // a head over whole, so of such a block nothing reaches the client; and
    // the run that read it may be any (the socket's readiness, a blocking
    // caller's poll, curl's timer, a transfer started or sent, the run
    // after another read). So an HTTP/2 connection the client read from
    // (the kernel's count of bytes read moved since the last look) while no
    // body was handed over, by whatever run, is run once more; on a live
    // connection that run reads nothing (a WINDOW_UPDATE, a head). Only the
    // connections that chose HTTP/2 are looked at (two system calls each),
    // learned once from their session.
    bool handed = data_handed != handed_seen;
    handed_seen = data_handed;
    std::vector<Sock*> unknown;
    for (auto& [fd, s] : socks) {
        if (!s->closed && s->tls && s->speaks == Sock::Speaks::unknown && (s->want & CURL_POLL_IN)) {
            unknown.push_back(s.get());
        }
    }
    for (auto it = active.begin(); it != active.end() && !unknown.empty(); ++it) {
        const Transfer& t = *it->second;
        if (t.done || !t.slot || !t.slot->https || t.sockfd == CURL_SOCKET_BAD) continue;
        auto u = std::find_if(unknown.begin(), unknown.end(), [&t](const Sock* s) { return s->fd == t.sockfd; });
        if (u == unknown.end()) continue;
        (*u)->speaks = tls_choice(it->first);
        if ((*u)->speaks != Sock::Speaks::unknown) unknown.erase(u);
    }
    std::vector<curl_socket_t> due;
    for (auto& [fd, s] : socks) {
        if (s->closed || s->speaks != Sock::Speaks::h2 || !(s->want & CURL_POLL_IN)) continue;
        std::uint64_t read = 0;
        if (!socket_bytes_read(fd, read)) continue;
        bool moved = !s->read_seen || *s->read_seen != read;
        s->read_seen = read;
        if (moved && !handed) due.push_back(fd);
    }
    if (int ms = follow_pause_ms.load(std::memory_order_relaxed); ms > 0 && !due.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    for (curl_socket_t fd : due) {
        auto s = socks.find(fd);
        if (s == socks.end() || s->second->closed || !(s->second->want & CURL_POLL_IN)) continue;
        run_socket(fd, CURL_CSELECT_IN);
    }
    return !due.empty();
}

bool Shard::drain_ended() {
    bool ended = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode result = msg->data.result;
        // libcurl 7.88 leaves an HTTP/2 connection whose session failed
        // (nghttp2 refused its input: a header block larger than curl holds)
        // in its pool when nothing was left unread on it, and sends the next
        // request there, whose answer then never reaches its call. Such a
        // connection, still pooled (asked before the handle leaves the multi
        // handle), is ended for reading, so that curl's own check finds it
        // dead and a transfer on it fails at once (and is retried).
        curl_socket_t failed_conn = CURL_SOCKET_BAD;
        auto failed = active.find(easy);
        if (quirk_on(Quirk::h2_failed_session_pooled) && result == CURLE_RECV_ERROR && failed != active.end() &&
            session_failed(*failed->second)) {
            curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &failed_conn);
        }
        if (failed_conn != CURL_SOCKET_BAD && owned.count(failed_conn)) {
            ::shutdown(failed_conn, SHUT_RD);
            auto s = socks.find(failed_conn);
            if (s != socks.end()) s->second->peer_ended = true;
            news.push_back(failed_conn);
        }
        // The connection curl held a failed transfer on (asked before the
        // handle leaves the multi handle; curl finds it by its own id, so it
        // is that connection, still open): curl may have named it no socket.
        curl_socket_t held_on = CURL_SOCKET_BAD;
        if (result != CURLE_OK) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &held_on);
        curl_multi_remove_handle(multi, easy);
        auto it = active.find(easy);
        if (it == active.end()) continue;
        if (result != CURLE_OK && put_on_unfinished(it->second, result, held_on)) continue;
        std::shared_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        if (!gates.empty()) gate_gone(*t);
        note_kept_buffer(*t);
        t->done = true;
        t->result = result;
        ended = true;
        // A body that only its connection's end frames (HTTP/1 read to the
        // close) is whole over TLS only when the peer ended its session
        // (close_notify) first: libcurl 7.88 takes a bare close for its end
        // too, and a body cut short would pass for whole. libcurl 8 fails
        // it itself ("unexpected eof while reading"): so does this, on any.
        if (result == CURLE_OK && t->slot && t->slot->https && !t->tls_closed &&
            quirk_on(Quirk::tls_truncation_accepted) && framed_by_close(*t)) {
            t->result = CURLE_RECV_ERROR;
            t->tls_unclosed_end = true;
        }
        // A failure is pinned on the connection the transfer used, and on
        // no other: where curl no longer holds it (closed), the socket curl
        // last named for it, only while that descriptor is still the same
        // connection (its serial: a new connection, maybe to another origin,
        // may have its number now).
        std::uint64_t used = 0;
        if (result != CURLE_OK) used = held_on != CURL_SOCKET_BAD ? connection_tag(held_on) : used_connection(*t);
        // A failure may be its connection's end, which the other transfers
        // on it have not seen; and its connection is not read again (see
        // socket_cb).
        if (result != CURLE_OK && t->sockfd != CURL_SOCKET_BAD) {
            news.push_back(t->sockfd);
            if (quirk_on(Quirk::failed_connection_read_on_close)) note_failed(used_connection(*t));
        }
        // An attempt that failed before any answer (a status came: the
        // server answered, whatever broke off after it).
        if (used != 0 && t->status == 0) {
            long code = 0;
            if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 0) {
                note_unanswered_failure(*t, used);
            }
        }
        end_head(*t);
        fire(t->head_waiter);
        fire(t->body_waiter);
    }
    return ended;
}

void Shard::cancel(const std::shared_ptr<Transfer>& t) {
    if (!usable()) { end_all_for_exit(); return; }
    if (t->head_done || t->done) return;
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    if (!gates.empty()) gate_gone(*t);
    note_kept_buffer(*t);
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
        if (!p->usable()) { p->end_all_for_exit(); return; }
        auto at = p->active.find(t->easy);
        if (t->done || at == p->active.end() || at->second != t) return;
        p->active.erase(at);
        if (!p->gates.empty()) p->gate_gone(*t);
        curl_multi_remove_handle(p->multi, t->easy);
        t->finish(CURLE_COULDNT_CONNECT);
    });
}

void Shard::unpause(Transfer& t) {
    if (!t.paused || t.done) return;
    if (!usable()) { end_all_for_exit(); return; }
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
    check_done();
}

}  // namespace detail

namespace testing {

void set_readiness_watched(bool on) { detail::readiness_watched.store(on, std::memory_order_relaxed); }

void set_follow_pause(int ms) { detail::follow_pause_ms.store(ms, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
