// A TLS connection's end as news: the peer's close_notify, read by one
// transfer inside OpenSSL, told to the shard whose connection it ended. A
// connection is known by a tag (its socket and the serial the shard gave the
// socket), kept on the TLS context curl makes for it and, once the session
// exists, on the session (see docs/transport.md, the news rule).
#include "http/pool_detail.hpp"

#include "common/sync/fork_mutex.hpp"

#include <openssl/ssl.h>

#include <cstdint>

#include <sys/socket.h>

namespace dezudad_http {
namespace detail {

namespace {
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
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    int i = context_shard_index();
    auto* sh = i < 0 ? nullptr : static_cast<Shard*>(SSL_CTX_get_ex_data(ctx, i));
    if (!sh) return;
    int si = session_socket_index();
    auto tag = si < 0 ? 0 : reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, si));
    if (tag == 0) {
        int ci = context_socket_index();
        if (ci >= 0) tag = reinterpret_cast<std::uintptr_t>(SSL_CTX_get_ex_data(ctx, ci));
    }
    sh->peer_ended_tls(tag);
}

// Tags a TLS session with its connection; false when OpenSSL refused.
bool tag_tls_session(void* ssl, std::uint64_t tag) {
    int i = session_socket_index();
    return tag && i >= 0 && SSL_set_ex_data(static_cast<SSL*>(ssl), i, reinterpret_cast<void*>(std::uintptr_t(tag))) == 1;
}
}  // namespace

void tag_tls_context(CURL* easy, void* ssl_ctx) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_info_callback(ctx, &tls_info);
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

void Shard::peer_ended_tls(std::uint64_t tag) {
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
        // A body that its connection's end frames ended whole (see
        // Shard::drain_ended).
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

}  // namespace detail
}  // namespace dezudad_http
