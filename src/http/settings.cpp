// What a client reads from the environment when it is made: proxies and
// the certificates it trusts (built-in roots plus the system's, a store
// shared while they are unchanged, see trust_store.hpp), and that store
// installed on each TLS context.

#include "http/pool_detail.hpp"
#include "http/trust_store.hpp"

#include "common/sync/fork_mutex.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>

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
// the connection's socket known: see ssl_ctx_cb). Only an alert read
// counts: `where` has the alert bit for the ones the client writes too, as
// when curl closes a connection.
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
}  // namespace

bool tag_tls_session(void* ssl, std::uint64_t tag) {
    int i = session_socket_index();
    return tag && i >= 0 && SSL_set_ex_data(static_cast<SSL*>(ssl), i, reinterpret_cast<void*>(std::uintptr_t(tag))) == 1;
}

CURLcode ssl_ctx_cb(CURL* easy, void* ssl_ctx, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), &tls_info);
    void* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv) {
        auto* t = static_cast<Transfer*>(priv);
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        int i = context_shard_index();
        if (i >= 0) SSL_CTX_set_ex_data(ctx, i, t->shard);
        // The connection's socket: the one curl last asked to watch for
        // this transfer, which is making the connection now (its TCP side
        // is up). Tagged with the socket's serial, a tag that names a socket
        // closed since (a losing attempt of several) names nothing.
        std::uint64_t tag = t->sockfd == CURL_SOCKET_BAD ? 0 : t->shard->connection_tag(t->sockfd);
        int ci = context_socket_index();
        if (ci >= 0 && tag) SSL_CTX_set_ex_data(ctx, ci, reinterpret_cast<void*>(std::uintptr_t(tag)));
    }
    const TrustStore* trust = pool->settings.trust.get();
    X509_STORE* st = trust ? trust->store() : nullptr;
    if (st) {
        // The context takes its own reference to the shared store.
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), st);
        return CURLE_OK;
    }
    if (trust) return CURLE_SSL_CACERT_BADFILE;  // the store could not be made
    // No certificates: an empty store of the context's own.
    X509_STORE* empty = X509_STORE_new();
    if (!empty) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), empty);
    return CURLE_OK;
}

namespace {

const char* env(const char* upper, const char* lower_name) {
    const char* v = std::getenv(upper);
    if (!v || !*v) v = std::getenv(lower_name);
    return v && *v ? v : nullptr;
}

}  // namespace

}  // namespace detail

ClientSettings ClientSettings::from_environment() {
    // The trust store below uses OpenSSL: set up (and its exit guarded, see
    // global_init) before any thread of ours does.
    detail::global_init();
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
    detail::TrustSource source = detail::TrustSource::from_environment();
    s.ca_dir = source.dir;
    s.trust = detail::TrustStore::current(source);
    return s;
}

}  // namespace dezudad_http
