// What a client reads from the environment when it is made: proxies and
// the certificate store (built-in roots plus the system's), and the store
// parsed once per pool for its TLS connections.

#include "http/pool_detail.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dezudad_http {
namespace detail {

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

CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    X509_STORE* st = pool->cert_store();
    if (!st) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), st);
    return CURLE_OK;
}

namespace {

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

}  // namespace dezudad_http
