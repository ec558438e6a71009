// What a client reads from the environment when it is made: proxies and
// the certificates it trusts (built-in roots plus the system's, a store
// shared while they are unchanged, see trust_store.hpp), and that store
// installed on each TLS context.

#include "http/pool_detail.hpp"
#include "http/trust_store.hpp"

#include <openssl/ssl.h>

#include <cstdlib>

namespace dezudad_http {
namespace detail {

thread_local constinit bool peer_ended_tls = false;

namespace {
// Notes a peer's close_notify on the thread that read it (inside curl, under
// the shard's lock): see Shard::check_done.
void tls_info(const SSL*, int where, int ret) {
    if ((where & SSL_CB_READ_ALERT) && (ret & 0xff) == SSL_AD_CLOSE_NOTIFY) peer_ended_tls = true;
}
}  // namespace

CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), &tls_info);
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
