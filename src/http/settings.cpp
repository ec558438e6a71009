// What a client reads from the environment when it is made: proxies and
// the certificates it trusts (built-in roots plus the system's, a store
// shared while they are unchanged, see trust_store.hpp), and that store
// installed on each TLS context.

#include "http/pool_detail.hpp"
#include "http/trust_store.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>

namespace dezudad_http {
namespace detail {

namespace {
// Where this module keeps its own on OpenSSL's objects: a TLS context's
// shard, a session's socket. Made when first needed, inside curl under a
// shard's lock.
int context_index() {
    static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
}
int session_index() {
    static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
}

// A peer's close_notify is news for the shard whose connection read it
// (curl makes a context for each connection, with this callback, inside a
// call under that shard's lock, and the library reads the alert inside
// another). Only an alert read counts: `where` has the alert bit for the
// ones the client writes too, as when curl closes a connection.
void tls_info(const SSL* ssl, int where, int ret) {
    if (where != SSL_CB_READ_ALERT || (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    int i = context_index();
    auto* sh = i < 0 ? nullptr : static_cast<Shard*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), i));
    if (sh) sh->peer_ended_tls(ssl);
}
}  // namespace

curl_socket_t tls_socket(const void* ssl) {
    int i = session_index();
    if (i < 0) return CURL_SOCKET_BAD;
    auto tag = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(static_cast<const SSL*>(ssl), i));
    return tag > 0 ? curl_socket_t(tag - 1) : CURL_SOCKET_BAD;
}

bool tag_tls_socket(void* ssl, curl_socket_t fd) {
    int i = session_index();
    return i >= 0 && SSL_set_ex_data(static_cast<SSL*>(ssl), i, reinterpret_cast<void*>(std::intptr_t(fd) + 1)) == 1;
}

CURLcode ssl_ctx_cb(CURL* easy, void* ssl_ctx, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), &tls_info);
    void* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv) {
        int i = context_index();
        if (i >= 0) SSL_CTX_set_ex_data(static_cast<SSL_CTX*>(ssl_ctx), i, static_cast<Transfer*>(priv)->shard);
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
