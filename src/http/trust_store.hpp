// The certificates a client trusts, read once and shared (private to
// src/http/).
//
// A `TrustStore` is one immutable X509_STORE made from the built-in roots,
// the system's certificate file (or SSL_CERT_FILE) and, when SSL_CERT_DIR
// is set, that directory. Every client made while the certificate material
// is the same (the same variables, the same file by its identity: device,
// inode, size, modification and change times; a file changed within two seconds
// before it was read is read again and compared) holds the same TrustStore;
// a change is seen by the next client made. A store that names a directory
// is the client's own (the directory's certificates are read as chains ask
// for them and kept), the file's certificates in it still shared.
//
// Parsing a certificate costs far more than finding it (OpenSSL decodes
// every public key when it parses a certificate), so a store holds its
// certificates unparsed, as DER, indexed by their subject names, and parses
// one only when a chain being verified asks for an issuer of that name: it
// is then added to the store, as OpenSSL's own directory lookup does. The
// store answers every question exactly as one holding all of them parsed
// would: OpenSSL loading the file (its certificates, and those of
// "TRUSTED CERTIFICATE" blocks with their trust settings; of a block holding
// more, the first), then the built-in roots. Each certificate is parsed at
// most once per process (the built-in roots' parsed forms are shared by
// every store, the file's copies of them included), however many stores and
// connections use it.
//
// The certificate file is read when it is a regular file of at most 64 MiB;
// anything else counts as unreadable (the store is made without it). So is
// each file of SSL_CERT_DIR, read by the store's own lookup as OpenSSL's
// hashed directory lookup reads it, but opened without blocking: a FIFO
// there gives nothing instead of holding the TLS handshake for good.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sync/fork_mutex.hpp"

namespace dezudad_http {
namespace detail {

// The key a certificate is found by: OpenSSL's hash of its subject name's
// canonical form (X509_NAME_hash_ex, which names the files of a hashed
// directory). Names OpenSSL's comparison takes as equal have one canonical
// form, so they always share a key; names that share a key but differ are
// told apart by the store itself.
std::uint32_t name_key(const X509_NAME* name);
// The key of the subject of the certificate at the start of `der` (what
// follows it is not looked at), its subject name parsed alone; nothing when
// OpenSSL would not read a certificate there.
std::optional<std::uint32_t> subject_key(std::string_view der);

// Certificates held as DER, by subject key; each parsed on first use and
// then kept. Thread-safe.
class CertIndex {
public:
    // `der` holds certificates end to end, and lives as long as the index;
    // `keys` are their subjects' keys computed before (at build time), used
    // when they are what name_key gives here. Stops at the first piece that
    // is not a certificate.
    CertIndex(std::string_view der, std::span<const std::uint32_t> keys);
    ~CertIndex();
    CertIndex(const CertIndex&) = delete;
    CertIndex& operator=(const CertIndex&) = delete;

    // The built-in roots (made on first use, never freed).
    static const CertIndex& builtin();
    // The certificates of a PEM text in its order: "CERTIFICATE" blocks, and
    // "TRUSTED CERTIFICATE" blocks with their trust settings; other blocks
    // and blocks that do not decode are skipped. A plain certificate that is
    // byte for byte one in `builtin` is that one's parsed form.
    static std::shared_ptr<const CertIndex> from_pem(std::string_view pem, const CertIndex* builtin);

    std::size_t size() const { return entries_.size(); }
    // Adds every certificate whose subject has `key` to `store`, in the
    // order they were given (parsing each if it was not yet); false when
    // there is none.
    bool add_matching(std::uint32_t key, X509_STORE* store) const;

private:
    struct Entry {
        std::uint32_t key;
        // The certificate; in a trusted block, followed by its trust settings.
        std::string_view der;
        bool trusted = false;
        // The built-in root this is a copy of: parsed there.
        const Entry* root = nullptr;
        // Parsed on first use (under `mu_`); nullptr until then.
        mutable X509* cert = nullptr;
        mutable bool failed = false;
    };
    CertIndex(std::vector<Entry> entries, std::shared_ptr<const void> keep);
    void sort_entries();
    X509* parsed(const Entry& e) const;  // under mu_
    X509* parsed_shared(const Entry& e) const;  // takes mu_

    std::shared_ptr<const void> keep_;
    std::vector<Entry> entries_;  // sorted by key
    // The entries by their bytes (the built-in roots': a file's copy of one
    // is found without reading its subject).
    std::unordered_map<std::string_view, const Entry*> by_der_;
    mutable common::sync::ForkMutex mu_;
};

// Where a client's certificates come from, and the file's identity when
// the client was made.
struct TrustSource {
    // SSL_CERT_FILE when set, else the first system bundle that exists.
    std::string file;
    bool file_found = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    // The change time as well: a file rewritten in place and given its old
    // size and modification time back has another one.
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    // SSL_CERT_DIR when set.
    std::optional<std::string> dir;

    // Reads SSL_CERT_FILE and SSL_CERT_DIR and looks at the file they name
    // (without reading it).
    static TrustSource from_environment();
};

class TrustStore {
public:
    // The store for the environment's certificate material now: the one made
    // last when nothing changed since (and no directory is named), else a
    // new one.
    static std::shared_ptr<const TrustStore> current(const TrustSource& source);
    // A store of `file_pem`'s certificates and the built-in roots, and the
    // directory's when given (no caching).
    static std::shared_ptr<const TrustStore> make(std::string_view file_pem, const std::optional<std::string>& dir);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // Shared by every TLS context of every client holding this store (each
    // takes its own reference).
    X509_STORE* store() const { return store_; }
    // How many certificates the file gave (beyond the built-in roots).
    std::size_t file_certificates() const { return file_ ? file_->size() : 0; }

    TrustStore(std::shared_ptr<const CertIndex> file, const std::optional<std::string>& dir);

private:
    std::shared_ptr<const CertIndex> file_;
    X509_STORE* store_ = nullptr;
};

}  // namespace detail
}  // namespace dezudad_http
