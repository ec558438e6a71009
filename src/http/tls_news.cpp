// A TLS connection's end as news: the peer's close_notify, read by one
// transfer inside OpenSSL, told to the shard whose connection it ended. A
// connection is known by a tag (its socket and the serial the shard gave the
// socket), kept on the TLS context curl makes for it and, once the session
// exists, on the session (see docs/transport.md, the news rule). And the
// idle pooled connections, which nobody reads: those whose peer ended them
// are reset before curl looks for a connection (Shard::end_idle_ended).
#include "http/pool_detail.hpp"

#include "common/sync/fork_mutex.hpp"
#include "http/testing.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace dezudad_http {
namespace detail {

namespace {
// A test seam (see http/testing.hpp): off, an ended idle connection is not
// reset, only remembered.
std::atomic<bool> idle_reset{true};

// Where this module keeps its own on OpenSSL's objects: a TLS context's
// shard and socket, a session's socket. Made on first use (inside curl under
// a shard's lock).
common::sync::ForkOnce<int> context_shard_slot;
common::sync::ForkOnce<int> context_socket_slot;
common::sync::ForkOnce<int> session_socket_slot;
int context_shard_index() {
    return context_shard_slot.get([] { return SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
}
int context_socket_index() {
    return context_socket_slot.get([] { return SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
}
int session_socket_index() {
    return session_socket_slot.get([] { return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
}

// The shard of a session's connection (nullptr: none) and the connection's
// tag (0: not known).
Shard* session_shard(const SSL* ssl, std::uint64_t& tag) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    int i = context_shard_index();
    auto* sh = i < 0 ? nullptr : static_cast<Shard*>(SSL_CTX_get_ex_data(ctx, i));
    if (!sh) return nullptr;
    int si = session_socket_index();
    tag = si < 0 ? 0 : reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, si));
    if (tag == 0) {
        int ci = context_socket_index();
        if (ci >= 0) tag = reinterpret_cast<std::uintptr_t>(SSL_CTX_get_ex_data(ctx, ci));
    }
    return sh;
}

// A peer's close_notify is news for the connection that read it, which
// the session names (tagged by the socket callback once the session
// exists), or else its context (curl makes one for each connection, with
// the connection's socket known: see tag_tls_context). Every TLS context
// curl makes is watched so, whatever the linked libcurl: none tells the
// other transfers on the connection, or the next one to take it from the
// pool, of a close_notify one of them read inside OpenSSL, every time.
// Only an alert read counts: `where` has the alert bit for the ones the
// client writes too, as when curl closes a connection.
void tls_info(const SSL* ssl, int where, int ret) {
    if (where != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    std::uint64_t tag = 0;
    if (Shard* sh = session_shard(ssl, tag)) sh->peer_ended_tls(tag, ssl);
}

// The TLS records' content types, and the longest record that holds no whole
// HTTP/2 frame (nine bytes at least) under any AEAD suite: TLS 1.2's AES-GCM
// adds 24 bytes to what it carries, its ChaCha20-Poly1305 16, and TLS 1.3 17
// (the inner content type among them).
constexpr unsigned char kFirstContentType = 20;
constexpr unsigned char kAlert = 21;
constexpr unsigned char kApplicationData = 23;
constexpr unsigned char kLastContentType = 24;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kFramelessRecord = 24;

// The first record of application data a session reads: on an HTTP/2
// connection the server's SETTINGS, its first frame, which curl takes in
// within the same read (so from then on it knows how many streams the
// connection carries). Told to the shard once; the session then calls back
// no more. TLS 1.3 shows a record's inner type once decrypted; TLS 1.2 its
// type in the header.
void tls_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
    if (write_p || len < 1) return;
    auto type = *static_cast<const unsigned char*>(buf);
    bool data = type == kApplicationData &&
                (content_type == SSL3_RT_INNER_CONTENT_TYPE ||
                 (content_type == SSL3_RT_HEADER && SSL_version(ssl) < TLS1_3_VERSION));
    if (!data) return;
    SSL_set_msg_callback(ssl, nullptr);
    std::uint64_t tag = 0;
    if (Shard* sh = session_shard(ssl, tag)) sh->peer_spoke(tag);
}

// Whether what waits unread on an idle HTTP/2 connection ends its TLS
// session. Such a connection may be sent frames unasked (a PING, SETTINGS, a
// session ticket), which curl reads when it next takes it; only the records'
// headers can be seen without decrypting them, peeked at where the unread
// input starts (curl has read every record before it). An alert record (its
// type shows under TLS 1.2: a close_notify, or a fatal alert) ends the
// session; under TLS 1.3 every record shows as application data and the
// alert is known by its size alone: a last record too short to hold an HTTP/2
// frame (a close_notify is 19 bytes; a key update, the one other, costs a new
// connection at most). Input that does not read as whole records (more than
// the buffer holds, a record still coming) is left to curl.
bool idle_input_ends_session(int fd) {
    unsigned char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return false;  // its close or an error: curl's check sees those
    auto n = std::size_t(got);
    std::size_t at = 0;
    std::size_t last_length = 0;
    unsigned char last_type = 0;
    while (at + kRecordHeader <= n) {
        unsigned char type = buf[at];
        if (type < kFirstContentType || type > kLastContentType || buf[at + 1] != 3) return false;
        if (type == kAlert) return true;
        last_type = type;
        last_length = (std::size_t(buf[at + 3]) << 8) | buf[at + 4];
        at += kRecordHeader + last_length;
    }
    return at == n && n < sizeof buf && last_type == kApplicationData && last_length <= kFramelessRecord;
}

// Tags a TLS session with its connection; false when OpenSSL refused.
bool tag_tls_session(void* ssl, std::uint64_t tag) {
    int i = session_socket_index();
    return tag && i >= 0 && SSL_set_ex_data(static_cast<SSL*>(ssl), i, reinterpret_cast<void*>(std::uintptr_t(tag))) == 1;
}
}  // namespace

TlsChoice tls_choice(CURL* easy) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return TlsChoice::unknown;
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return TlsChoice::unknown;
    auto* ssl = static_cast<SSL*>(info->internals);
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &len);
    if (len == 0 && !SSL_is_init_finished(ssl)) return TlsChoice::unknown;
    return len == 2 && std::memcmp(alpn, "h2", 2) == 0 ? TlsChoice::h2 : TlsChoice::other;
}

void tag_tls_context(CURL* easy, void* ssl_ctx) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_info_callback(ctx, &tls_info);
    SSL_CTX_set_msg_callback(ctx, &tls_message);
    void* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK || !priv) return;
    auto* t = static_cast<Transfer*>(priv);
    int i = context_shard_index();
    if (i >= 0) SSL_CTX_set_ex_data(ctx, i, t->shard);
    // The connection's socket: the one curl last asked to watch for this
    // transfer, which is making the connection now (its TCP side is up).
    // Tagged with the socket's serial, a tag that names a socket closed since
    // (a losing attempt of several) names nothing.
    std::uint64_t tag = t->shard->used_connection(*t);
    int ci = context_socket_index();
    if (ci >= 0 && tag) SSL_CTX_set_ex_data(ctx, ci, reinterpret_cast<void*>(std::uintptr_t(tag)));
}

void Shard::tag_tls(Transfer& t, Sock& s) {
    // The session exists once curl has begun its handshake, which it does
    // after asking for the socket at least once: a later call for it (the
    // next transfer on the connection, at the latest) tags it. Until then
    // its context names the socket (see tag_tls_context).
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return;
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return;
    s.tls_tagged = tag_tls_session(info->internals, connection_tag(s.fd));
}

std::uint64_t Shard::connection_tag(curl_socket_t fd) const {
    auto it = owned.find(fd);
    if (it == owned.end() || fd < 0) return 0;
    return (std::uint64_t(it->second) << 32) | (std::uint64_t(std::uint32_t(fd)) + 1);
}

std::uint64_t Shard::used_connection(const Transfer& t) const {
    if (t.sockfd == CURL_SOCKET_BAD || t.sock_serial == 0) return 0;
    std::uint64_t tag = connection_tag(t.sockfd);
    return std::uint32_t(tag >> 32) == t.sock_serial ? tag : 0;
}

curl_socket_t Shard::tagged_connection(std::uint64_t tag) const {
    if (tag == 0) return CURL_SOCKET_BAD;
    auto fd = curl_socket_t(std::uint32_t(tag) - 1);
    auto it = owned.find(fd);
    return it != owned.end() && it->second == std::uint32_t(tag >> 32) ? fd : CURL_SOCKET_BAD;
}

void Shard::peer_ended_tls(std::uint64_t tag, const void* session) {
    // A body that its connection's end frames ended whole (see
    // Shard::drain_ended), for each transfer on the session that read the
    // close_notify: curl names a transfer's socket only once a run of it
    // ends, and a reply read in the run that sent its request on a kept
    // connection (the whole reply and the close_notify come at once) ends
    // before that.
    for (auto& [easy, t] : active) {
        if (t->tls_closed || t->done) continue;
        curl_tlssessioninfo* info = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info && info->internals == session) {
            t->tls_closed = true;
        }
    }
    curl_socket_t fd = tagged_connection(tag);
    if (fd != CURL_SOCKET_BAD) {
        // Nothing more can come on the connection, yet its socket stays
        // quiet until the peer closes TCP, which may never happen. Ended for
        // reading here, it tells its end to whoever watches it (a blocking
        // caller's poll, the worker's reactor, curl's own check of a pooled
        // connection), now and whenever a transfer later waits to read it.
        ::shutdown(fd, SHUT_RD);
        auto it = socks.find(fd);
        if (it != socks.end()) it->second->peer_ended = true;
        // (And those curl last named its socket for.)
        for (auto& [easy, t] : active) {
            if (t->sockfd == fd) t->tls_closed = true;
        }
        news.push_back(fd);
        return;
    }
    // The connection is not known (a session read before curl named its
    // socket, whose context was made while the transfer had none): every
    // TLS connection of the shard that may be it is run again, which costs
    // a live one an empty read.
    for (auto& [sfd, sock] : socks) {
        if (sock->tls && !sock->closed) news.push_back(sfd);
    }
}

void Shard::peer_spoke(std::uint64_t tag) {
    curl_socket_t fd = tagged_connection(tag);
    ConnFacts* facts = fd == CURL_SOCKET_BAD ? nullptr : facts_of(fd);
    if (!facts) return;
    // (How long after its socket opened the connection's SETTINGS came, its
    // set-up included: see StreamGate::settings_took.)
    if (!facts->settled && facts->opened_at != std::chrono::steady_clock::time_point{}) {
        facts->settings_took = std::chrono::steady_clock::now() - facts->opened_at;
    }
    facts->settled = true;
    for (auto& [easy, t] : active) {
        if (t->sockfd != fd || t->origin.empty() || !multiplexes(t->origin)) continue;
        if (stream_limits.try_emplace(t->origin, 0).second && pool_limits) pool_limits->note(t->origin, 0);
        break;
    }
}

void Shard::note_idle_tls(const Transfer& t, curl_socket_t fd) {
    // What the connection spoke: its last reply's version, else what its
    // origin's connections were found to speak; unknown counts as HTTP/2
    // (only its session's end is then taken for its end).
    bool serial = t.version.rfind("HTTP/1", 0) == 0;
    if (t.version.empty()) {
        auto w = wires.find(t.origin);
        serial = w != wires.end() && w->second == Wire::serial;
    }
    for (auto& i : idle_tls) {
        if (i.fd == fd) {
            i.serial = serial;
            return;
        }
    }
    idle_tls.push_back({fd, serial});
}

void Shard::forget_idle_tls(curl_socket_t fd) {
    for (auto& i : idle_tls) {
        if (i.fd == fd) {
            i = idle_tls.back();
            idle_tls.pop_back();
            return;
        }
    }
}

void Shard::end_idle_ended() {
    // A server ends an idle connection (its keep-alive timeout) with
    // close_notify and may keep TCP open, waiting for the client's. curl's
    // check of a pooled connection takes it for alive (libcurl 7.88 peeks a
    // byte of an HTTP/1.1 one: there is one; an HTTP/2 one reads the alert
    // and goes on, and so does its once-a-second look at every pooled
    // connection, which then leaves it pooled, unused), sends the request on
    // it and sends again once the request found the end, onto the next such
    // connection: a call's retries spent in a millisecond. So before curl
    // looks for a connection, the idle ones are looked at (one poll, all of
    // them: curl's once-a-second look takes in every origin's): an HTTP/1.x
    // one with anything to read has ended (nothing comes on it unasked), an
    // HTTP/2 one when its input ends its session (idle_input_ends_session).
    // An ended one is reset (connect to AF_UNSPEC, which drops what is
    // unread), so curl's check finds it dead and closes it. A socket a
    // transfer still holds (paused: curl wants nothing of it) is left alone.
    // libcurl 8.22 checks no pooled connection it last checked, or put in
    // its pool, less than a second ago: it hands such an ended one to the
    // next request all the same, and each request curl sends again on its
    // own after the send failed goes onto the next ended one (an HTTP/1.x
    // origin may have many). So the ended HTTP/1.x ones are remembered with
    // their ends, addresses and ports (`ended_idle`), and a request curl
    // puts on one is refused before it goes out (prereq_cb): curl closes
    // that connection, as it does one whose transfer was aborted before its
    // request, and the transfer is added again as it was
    // (put_on_unfinished). Not an HTTP/2 one (one per origin): curl keeps a
    // multiplexed connection whose transfer was aborted, so a refusal would
    // not drop it.
    constexpr std::size_t kBatch = 64;
    pollfd fds[kBatch];
    bool serial[kBatch];
    std::vector<std::pair<curl_socket_t, bool>> ended;
    for (std::size_t from = 0; from < idle_tls.size();) {
        std::size_t k = 0;
        for (; from < idle_tls.size() && k < kBatch; ++from, ++k) {
            fds[k] = {idle_tls[from].fd, POLLIN, 0};
            serial[k] = idle_tls[from].serial;
        }
        if (::poll(fds, nfds_t(k), 0) <= 0) continue;
        for (std::size_t i = 0; i < k; ++i) {
            if (!fds[i].revents) continue;
            bool held = false;
            for (auto& [easy, a] : active) held = held || (a->sockfd == fds[i].fd && !a->done);
            if (!held && (serial[i] || idle_input_ends_session(fds[i].fd))) ended.push_back({fds[i].fd, serial[i]});
        }
    }
    if (!ended.empty()) {
        std::erase_if(ended_idle, [this](const EndedIdle& e) { return tagged_connection(e.tag) == CURL_SOCKET_BAD; });
    }
    for (auto [fd, was_serial] : ended) {
        forget_idle_tls(fd);
        sockaddr_storage local{}, remote{};
        if (was_serial && ends_of(fd, local, remote)) ended_idle.push_back({connection_tag(fd), local, remote});
        if (!idle_reset.load(std::memory_order_relaxed)) continue;
        reset_connection(fd);
        auto s = socks.find(fd);
        if (s != socks.end()) s->second->peer_ended = true;
    }
}

bool Shard::refuses_ended_idle(const char* local_ip, int local_port, const char* remote_ip, int remote_port) {
    if (ended_idle.empty() || local_port <= 0) return false;
    // Curl names the connection by the ends it recorded as it connected,
    // which the reset leaves (the socket no longer tells its peer): both
    // ends, addresses and ports (another origin's connection may have the
    // same ports). Once closed, its tag names nothing. Each is refused once:
    // the refusals are bounded by the connections ended whatever curl does,
    // and a later connection between the same ends costs one attempt undone
    // at most.
    std::erase_if(ended_idle, [this](const EndedIdle& e) { return tagged_connection(e.tag) == CURL_SOCKET_BAD; });
    auto it = std::find_if(ended_idle.begin(), ended_idle.end(), [&](const EndedIdle& e) {
        return same_end(e.local, local_ip, local_port) && same_end(e.remote, remote_ip, remote_port);
    });
    if (it == ended_idle.end()) return false;
    ended_idle.erase(it);
    return true;
}

}  // namespace detail

namespace testing {

void set_idle_reset(bool on) { detail::idle_reset.store(on, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace dezudad_http
