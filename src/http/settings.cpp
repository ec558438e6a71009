// What a client reads from the environment when it is made: proxies and
// the certificates it trusts (built-in roots plus the system's, a store
// shared while they are unchanged, see trust_store.hpp), and that store
// installed on each TLS context (which tls_news.cpp also tags).

#include "http/pool_detail.hpp"
#include "http/trust_store.hpp"

#include <openssl/ssl.h>

#include <cstdlib>

namespace dezudad_http {
namespace detail {

CURLcode ssl_ctx_cb(CURL* easy, void* ssl_ctx, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    // The connection's news first (see tls_news.cpp), then its certificates.
    tag_tls_context(easy, ssl_ctx);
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
