// The certificates a client trusts: the built-in roots and the system's,
// held as DER and parsed only when a chain asks for them; one X509_STORE per
// certificate material, shared by every client made from it.
#include "http/trust_store.hpp"

#include "common/sync/fork_gate.hpp"
#include "http/testing.hpp"

#include "common/text/base64.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace dezudad_http {
namespace detail {

using common::sync::ForkGate;

extern const unsigned char builtin_roots_der[];
extern const std::size_t builtin_roots_der_size;
extern const std::uint32_t builtin_root_keys[];
extern const std::size_t builtin_root_keys_count;

namespace {

// The key of a parsed name: OpenSSL's hash of its canonical form (the one
// X509_NAME_cmp compares, and hashed directories are named by); nothing when
// OpenSSL cannot make that form.
std::optional<std::uint32_t> name_key_of(const X509_NAME* name) {
    int ok = 0;
    unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return std::nullopt;
    return static_cast<std::uint32_t>(h);
}

// ---------------------------------------------------------------------------
// DER, as far as a certificate's subject name

struct Tlv {
    unsigned char tag = 0;
    std::string_view content;
    std::size_t size = 0;  // header and content
};

// The element at the start of `in`; nothing when it does not fit in `in`.
std::optional<Tlv> read_tlv(std::string_view in) {
    if (in.size() < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    Tlv t;
    t.tag = p[0];
    if ((t.tag & 0x1f) == 0x1f) return std::nullopt;  // high tag numbers: none in a certificate's head
    std::size_t len = p[1];
    std::size_t head = 2;
    if (len & 0x80) {
        std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
        head += n;
    }
    if (len > in.size() - head) return std::nullopt;
    t.content = in.substr(head, len);
    t.size = head + len;
    return t;
}

// Where a certificate's subject name lies in its DER (the whole Name
// element), and how long the certificate is; nothing when it is not laid
// out as one in DER. (OpenSSL reads some BER besides: those certificates are
// parsed instead, see head_of below.)
struct DerHead {
    std::string_view subject;
    std::size_t size = 0;
};

std::optional<DerHead> der_head(std::string_view der) {
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
    // OPTIONAL, serialNumber, signature, issuer, validity, subject, ... } ... }
    auto cert = read_tlv(der);
    if (!cert || cert->tag != 0x30) return std::nullopt;
    auto tbs = read_tlv(cert->content);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::string_view rest = tbs->content;
    auto next = [&]() -> std::optional<Tlv> {
        auto t = read_tlv(rest);
        if (t) rest.remove_prefix(t->size);
        return t;
    };
    auto first = next();
    if (!first) return std::nullopt;
    if (first->tag == 0xa0 && !next()) return std::nullopt;  // the version, then the serial number
    for (int i = 0; i < 3; ++i) {                             // signature, issuer, validity
        if (!next()) return std::nullopt;
    }
    const char* at = rest.data();
    auto subject = next();
    if (!subject || subject->tag != 0x30) return std::nullopt;
    return DerHead{std::string_view(at, subject->size), cert->size};
}

// What the index needs of a certificate: its subject's key and how many
// bytes it takes.
struct CertHead {
    std::uint32_t key = 0;
    std::size_t size = 0;
};

// OpenSSL's reading of the certificate at the start of `der` (what follows
// it is not looked at, as d2i_X509 does not): its subject parsed alone, which
// is cheap, or, when the certificate is not plain DER, the whole certificate.
std::optional<CertHead> head_of(std::string_view der) {
    // What OpenSSL reports of a certificate that does not parse is not left
    // for a TLS handshake to report as its own.
    ERR_set_mark();
    struct PopMark {
        ~PopMark() { ERR_pop_to_mark(); }
    } pop;
    if (auto head = der_head(der)) {
        const auto* p = reinterpret_cast<const unsigned char*>(head->subject.data());
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(head->subject.size()));
        if (!name) return std::nullopt;  // then the certificate does not parse either
        std::optional<std::uint32_t> key = name_key_of(name);
        X509_NAME_free(name);
        if (!key) return std::nullopt;
        return CertHead{*key, head->size};
    }
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = start;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return std::nullopt;
    std::optional<std::uint32_t> key = name_key_of(X509_get_subject_name(x));
    X509_free(x);
    if (!key) return std::nullopt;
    return CertHead{*key, static_cast<std::size_t>(p - start)};
}

// ---------------------------------------------------------------------------
// The lookup that finds certificates by subject in a store's indexes

std::optional<std::string> read_file(const std::string& path);

struct LookupData {
    std::shared_ptr<const CertIndex> file;
    // SSL_CERT_DIR's directories, in order, each once (read here rather than
    // by OpenSSL's directory lookup: see `dir_by_subject`).
    std::vector<std::string> dirs;
    // Per directory and name key, the suffix of the first CRL file not read
    // yet (`<key>.r<N>`), as OpenSSL's lookup remembers it.
    std::mutex crl_mu;
    std::map<std::pair<std::size_t, std::uint32_t>, int> crl_next;
};

LookupData* lookup_data(X509_LOOKUP* lu) { return static_cast<LookupData*>(X509_LOOKUP_get_method_data(lu)); }

// Test seam (http/testing.hpp): the directory read by OpenSSL's own lookup.
std::atomic<bool> openssl_reads_dir{false};

// The directories of an SSL_CERT_DIR value: split at ':', empty parts and
// repeats left out, as OpenSSL's directory lookup takes them.
std::vector<std::string> split_dirs(const std::string& value) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t end = value.find(':', at);
        if (end == std::string::npos) end = value.size();
        std::string d = value.substr(at, end - at);
        if (!d.empty() && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
        at = end + 1;
    }
    return out;
}

// Adds the certificates (or CRLs) of a PEM text to `store` as OpenSSL's
// X509_load_cert_file (X509_load_crl_file) does with a PEM file: how many,
// 0 when the text holds none or breaks off with something else.
int load_pem(std::string_view text, X509_LOOKUP_TYPE type, X509_STORE* store) {
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!in) return 0;
    int count = 0;
    for (;;) {
        bool added = false;
        if (type == X509_LU_X509) {
            X509* x = PEM_read_bio_X509_AUX(in, nullptr, nullptr, const_cast<char*>(""));
            if (!x) break;
            added = X509_STORE_add_cert(store, x) == 1;
            X509_free(x);
        } else {
            X509_CRL* x = PEM_read_bio_X509_CRL(in, nullptr, nullptr, const_cast<char*>(""));
            if (!x) break;
            added = X509_STORE_add_crl(store, x) == 1;
            X509_CRL_free(x);
        }
        if (!added) {
            count = 0;
            break;
        }
        ++count;
    }
    // The end of the text, after at least one: anything else fails the file.
    if (count > 0 && ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) count = 0;
    BIO_free(in);
    return count;
}

// SSL_CERT_DIR's lookup, as OpenSSL's hashed directory lookup does it: in
// each directory the files `<key>.0`, `<key>.1`, ... (`<key>.r0`, ... for
// CRLs, from the first not read yet), up to the first that is missing or
// gives nothing, each read whole into the store; the answer is the store's
// object of that name, from the first directory that gave any. But each file
// is opened without blocking and read only when it is a regular file (as the
// certificate file is): a FIFO there, which OpenSSL's lookup would wait on
// for a writer inside the TLS handshake, counts as a file that gives nothing.
// (A file on a hung mount still blocks its open: see docs/transport.md.)
int dir_by_subject(LookupData& data, X509_STORE* store, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* ret) {
    std::optional<std::uint32_t> key = name_key_of(name);
    if (!key) return 0;
    char leaf[32];
    for (std::size_t i = 0; i < data.dirs.size(); ++i) {
        int k = 0;
        if (type == X509_LU_CRL) {
            std::lock_guard<std::mutex> lock(data.crl_mu);
            auto it = data.crl_next.find({i, *key});
            if (it != data.crl_next.end()) k = it->second;
        }
        const int first = k;
        for (;; ++k) {
            std::snprintf(leaf, sizeof leaf, "/%08x.%s%d", static_cast<unsigned>(*key), type == X509_LU_CRL ? "r" : "",
                          k);
            std::optional<std::string> text = read_file(data.dirs[i] + leaf);
            if (!text) break;
            ERR_set_mark();
            int n = load_pem(*text, type, store);
            ERR_pop_to_mark();
            if (n == 0) break;
        }
        if (type == X509_LU_CRL && k > first) {
            std::lock_guard<std::mutex> lock(data.crl_mu);
            int& next = data.crl_next[{i, *key}];
            next = std::max(next, k);
        }
        if (k == 0) continue;
        // The caller takes its own reference from `ret` and never frees
        // `ret` itself (the object stays the store's, as in get_by_subject).
        int ok = 0;
        if (!X509_STORE_lock(store)) return 0;
        STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
        int idx = X509_OBJECT_idx_by_subject(objs, type, name);
        if (idx >= 0) {
            X509_OBJECT* obj = sk_X509_OBJECT_value(objs, idx);
            if (type == X509_LU_X509) {
                X509* x = X509_OBJECT_get0_X509(obj);
                if (X509_OBJECT_set1_X509(ret, x)) {
                    X509_free(x);
                    ok = 1;
                }
            } else {
                X509_CRL* x = X509_OBJECT_get0_X509_CRL(obj);
                if (X509_OBJECT_set1_X509_CRL(ret, x)) {
                    X509_CRL_free(x);
                    ok = 1;
                }
            }
        }
        X509_STORE_unlock(store);
        if (ok) return 1;
    }
    return 0;
}

// OpenSSL asks for the certificates with a subject name when a chain needs
// an issuer of that name that its store does not hold yet. Every indexed
// certificate whose subject has the name's key is added to the store (all at
// once: the verifier looks among the store's certificates of that name for
// the one that issued the certificate at hand); the answer is one of those
// whose name is the one asked for, if any (otherwise the next lookup, the
// directory's, is asked). The file's certificates go in before the built-in
// roots, as if the file had been loaded first: of two copies of one
// certificate a store keeps the first, so the trust settings the file gives
// a built-in root (an administrator's distrust of it, say) are the ones seen.
int get_by_subject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if ((type != X509_LU_X509 && type != X509_LU_CRL) || !name) return 0;
    LookupData* data = lookup_data(lu);
    X509_STORE* store = X509_LOOKUP_get_store(lu);
    if (!data || !store) return 0;
    if (type == X509_LU_CRL) return dir_by_subject(*data, store, type, name, ret);
    std::optional<std::uint32_t> key = name_key_of(name);
    if (!key) return 0;
    bool any = data->file && data->file->add_matching(*key, store);
    if (CertIndex::builtin().add_matching(*key, store)) any = true;
    if (!any) return dir_by_subject(*data, store, type, name, ret);
    // The store now holds every candidate: take one of this exact name from it.
    X509* found = nullptr;
    if (!X509_STORE_lock(store)) return 0;
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    int idx = X509_OBJECT_idx_by_subject(objs, X509_LU_X509, name);
    if (idx >= 0) found = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, idx));
    if (found && !X509_up_ref(found)) found = nullptr;
    X509_STORE_unlock(store);
    if (!found) return dir_by_subject(*data, store, type, name, ret);
    // The caller takes its own reference from `ret` and never frees `ret`
    // itself (as with OpenSSL's own lookups, the object stays the store's).
    int ok = X509_OBJECT_set1_X509(ret, found);
    X509_free(found);  // the reference taken above
    if (ok) X509_free(found);  // the one set1 took: the store keeps it alive
    return ok;
}

void free_lookup(X509_LOOKUP* lu) { delete lookup_data(lu); }

const X509_LOOKUP_METHOD* index_lookup_method() {
    static common::sync::ForkOnce<X509_LOOKUP_METHOD*> method;
    return method.get([] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("dezudad_http certificate index");
        if (m) {
            X509_LOOKUP_meth_set_get_by_subject(m, &get_by_subject);
            X509_LOOKUP_meth_set_free(m, &free_lookup);
        }
        return m;
    });
}

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The most of a certificate file that is read: beyond it (or when it is not
// a regular file: a device, a pipe) the file counts as unreadable.
constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

// The whole of a regular file of at most kMaxFileSize bytes; nothing when
// it is another kind of file, larger, or cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // Grown past the bound while being read.
        if (out.size() + static_cast<std::size_t>(n) > kMaxFileSize) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

const char* const kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

}  // namespace

std::uint32_t name_key(const X509_NAME* name) { return name_key_of(name).value_or(0); }

std::optional<std::uint32_t> subject_key(std::string_view der) {
    auto head = head_of(der);
    if (!head) return std::nullopt;
    return head->key;
}

// ---------------------------------------------------------------------------
// CertIndex

CertIndex::CertIndex(std::string_view der, std::span<const std::uint32_t> keys) {
    // The keys given serve when they number the certificates, laid out as
    // DER, and the first is the key OpenSSL here gives (its canonical form
    // of names has not changed in years; a library that differs gets the
    // keys computed below).
    std::vector<std::string_view> certs;
    std::string_view rest = der;
    while (!rest.empty()) {
        auto head = der_head(rest);
        if (!head) break;
        certs.push_back(rest.substr(0, head->size));
        rest.remove_prefix(head->size);
    }
    std::optional<CertHead> first = certs.empty() ? std::nullopt : head_of(certs.front());
    if (rest.empty() && certs.size() == keys.size() && (certs.empty() || (first && first->key == keys.front()))) {
        for (std::size_t i = 0; i < certs.size(); ++i) entries_.push_back(Entry{keys[i], certs[i]});
    } else {
        while (!der.empty()) {
            auto head = head_of(der);
            if (!head) break;
            entries_.push_back(Entry{head->key, der.substr(0, head->size)});
            der.remove_prefix(head->size);
        }
    }
    sort_entries();
    by_der_.reserve(entries_.size());
    for (const Entry& e : entries_) by_der_.emplace(e.der, &e);
}

CertIndex::CertIndex(std::vector<Entry> entries, std::shared_ptr<const void> keep)
    : keep_(std::move(keep)), entries_(std::move(entries)) {
    sort_entries();
}

void CertIndex::sort_entries() {
    // Stable: certificates of one key stay in the file's order, the order a
    // store loading the file would see them in.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

CertIndex::~CertIndex() {
    for (Entry& e : entries_) {
        if (e.cert) X509_free(e.cert);
    }
}

const CertIndex& CertIndex::builtin() {
    static const CertIndex* const roots =
        new CertIndex(std::string_view(reinterpret_cast<const char*>(builtin_roots_der), builtin_roots_der_size),
                      std::span<const std::uint32_t>(builtin_root_keys, builtin_root_keys_count));
    return *roots;
}

std::shared_ptr<const CertIndex> CertIndex::from_pem(std::string_view pem, const CertIndex* builtin) {
    auto der = std::make_shared<std::string>();
    der->reserve(pem.size() * 3 / 4 + 4);
    // Where each certificate's bytes begin in `der` (which grows, so views
    // into it are made at the end).
    struct Found {
        std::uint32_t key;
        std::size_t at, size;
        bool trusted;
        const Entry* root;
    };
    std::vector<Found> found;
    static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    std::size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        at += kBegin.size();
        std::size_t label_end = pem.find(kDashes, at);
        if (label_end == std::string_view::npos) break;
        std::string_view label = pem.substr(at, label_end - at);
        std::size_t body = label_end + kDashes.size();
        // The block ends at "-----END <its label>-----".
        std::size_t end = body;
        for (;;) {
            end = pem.find(kEnd, end);
            if (end == std::string_view::npos) break;
            std::string_view rest = pem.substr(end + kEnd.size());
            if (rest.substr(0, label.size()) == label && rest.substr(label.size(), kDashes.size()) == kDashes) break;
            end += kEnd.size();
        }
        if (end == std::string_view::npos) break;
        at = end + kEnd.size() + label.size() + kDashes.size();
        // As OpenSSL reads a file of certificates: a certificate, or one
        // followed by its trust settings (what it is trusted for, what it
        // is distrusted for).
        const bool trusted = label == "TRUSTED CERTIFICATE";
        if (!trusted && label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;
        const std::size_t mark = der->size();
        if (!common::text::append_base64_lines_decoded(*der, pem.substr(body, end - body))) continue;
        std::string_view block = std::string_view(*der).substr(mark);
        // The block's first certificate; what follows it is ignored (or,
        // in a trusted block, read as the trust settings when it is parsed).
        // A plain copy of a built-in root is that root, found by its bytes.
        if (!trusted && builtin) {
            if (auto cert = der_head(block)) {
                auto root = builtin->by_der_.find(block.substr(0, cert->size));
                if (root != builtin->by_der_.end()) {
                    der->resize(mark);
                    found.push_back(Found{root->second->key, 0, 0, false, root->second});
                    continue;
                }
            }
        }
        auto head = head_of(block);
        if (!head) {
            der->resize(mark);
            continue;
        }
        if (!trusted) der->resize(mark + head->size);
        found.push_back(Found{head->key, mark, der->size() - mark, trusted, nullptr});
    }
    std::vector<Entry> entries;
    entries.reserve(found.size());
    for (const Found& f : found) {
        if (f.root) {
            entries.push_back(Entry{f.key, f.root->der, false, f.root});
        } else {
            entries.push_back(Entry{f.key, std::string_view(*der).substr(f.at, f.size), f.trusted, nullptr});
        }
    }
    return std::shared_ptr<const CertIndex>(new CertIndex(std::move(entries), std::shared_ptr<const void>(der)));
}

X509* CertIndex::parsed(const Entry& e) const {
    // Under mu_: parsed once, whichever thread asks first.
    if (e.root) return builtin().parsed_shared(*e.root);
    if (e.cert || e.failed) return e.cert;
    const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
    // A certificate that does not parse is not trusted; its errors are not
    // left for the TLS handshake that asked to report as its own.
    ERR_set_mark();
    e.cert = e.trusted ? d2i_X509_AUX(nullptr, &p, static_cast<long>(e.der.size()))
                       : d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    e.failed = e.cert == nullptr;
    ERR_pop_to_mark();
    return e.cert;
}

X509* CertIndex::parsed_shared(const Entry& e) const {
    std::lock_guard<common::sync::ForkMutex> lock(mu_);
    return parsed(e);
}

bool CertIndex::add_matching(std::uint32_t key, X509_STORE* store) const {
    auto range = std::equal_range(entries_.begin(), entries_.end(), Entry{key, {}},
                                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (range.first == range.second) return false;
    bool any = false;
    std::lock_guard<common::sync::ForkMutex> lock(mu_);
    for (auto it = range.first; it != range.second; ++it) {
        X509* x = parsed(*it);
        // One the store holds already is left as it is.
        if (x && X509_STORE_add_cert(store, x)) any = true;
    }
    return any;
}

// ---------------------------------------------------------------------------
// TrustSource, TrustStore

TrustSource TrustSource::from_environment() {
    TrustSource s;
    struct stat st {};
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file && *file) {
        s.file = file;
        if (::stat(file, &st) == 0) s.file_found = true;
    } else {
        for (const char* p : kSystemBundles) {
            if (::stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                s.file = p;
                s.file_found = true;
                break;
            }
        }
    }
    if (s.file_found) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.mtime_ns = ns_of(st.st_mtim);
        s.ctime_ns = ns_of(st.st_ctim);
    }
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (dir && *dir) s.dir = std::string(dir);
    return s;
}

TrustStore::TrustStore(std::shared_ptr<const CertIndex> file, const std::optional<std::string>& dir)
    : file_(std::move(file)) {
    X509_STORE* st = X509_STORE_new();
    if (!st) return;
    const X509_LOOKUP_METHOD* method = index_lookup_method();
    X509_LOOKUP* lu = method ? X509_STORE_add_lookup(st, const_cast<X509_LOOKUP_METHOD*>(method)) : nullptr;
    if (!lu) {
        X509_STORE_free(st);
        return;
    }
    auto* data = new LookupData;
    data->file = file_;
    X509_LOOKUP_set_method_data(lu, data);
    if (dir && openssl_reads_dir.load(std::memory_order_relaxed)) {
        if (X509_LOOKUP* d = X509_STORE_add_lookup(st, X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(d, dir->c_str(), X509_FILETYPE_PEM);
        }
    } else if (dir) {
        data->dirs = split_dirs(*dir);
    }
    store_ = st;
}

TrustStore::~TrustStore() {
    ForkGate::Section gate;
    if (store_ && gate.usable()) X509_STORE_free(store_);
}

std::shared_ptr<const TrustStore> TrustStore::make(std::string_view file_pem, const std::optional<std::string>& dir) {
    ForkGate::Section gate;
    if (!gate.usable()) return nullptr;  // OpenSSL's exit clean-up has begun
    return std::make_shared<const TrustStore>(CertIndex::from_pem(file_pem, &CertIndex::builtin()), dir);
}

namespace {

std::int64_t now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ns_of(ts);
}

// A file changed less than this long before it was read may be changed
// again without its time stamps changing (file systems stamp times at their
// own granularity, from a clock that lags): until then its identity alone
// does not show that it is unchanged.
constexpr std::int64_t kStampGranularityNs = 2'000'000'000;

// What was read of the certificate file last, and when.
struct FileSlot {
    TrustSource source;  // its dir fields unused
    std::shared_ptr<const std::string> text;
    std::int64_t read_at_ns = 0;
    std::shared_ptr<const CertIndex> index;
};

bool same_file(const TrustSource& a, const TrustSource& b) {
    return a.file == b.file && a.file_found == b.file_found && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// The index of the file `source` names, as it is now (under the caller's lock).
std::shared_ptr<const CertIndex> file_index(FileSlot& slot, const TrustSource& source) {
    // The change time follows every write and cannot be set back, but a
    // modification time set ahead is later than it.
    const std::int64_t changed_ns = std::max(source.mtime_ns, source.ctime_ns);
    if (slot.index && same_file(slot.source, source) && changed_ns + kStampGranularityNs < slot.read_at_ns) {
        return slot.index;
    }
    std::int64_t read_at = now_ns();
    std::optional<std::string> text;
    if (source.file_found) text = read_file(source.file);
    if (!text && source.file_found) {
        // There but not readable now (no descriptor left, say): the index
        // read earlier from the same file serves; else one without it that
        // is not kept, so that the next client reads the file again.
        if (slot.index && same_file(slot.source, source)) return slot.index;
        return CertIndex::from_pem({}, &CertIndex::builtin());
    }
    if (!text) text.emplace();
    // Read again while its stamp could hide a change: the same text keeps
    // the index made from it (and the certificates parsed since).
    if (slot.index && slot.source.file == source.file && *slot.text == *text) {
        slot.source = source;
        slot.read_at_ns = read_at;
        return slot.index;
    }
    slot.index = CertIndex::from_pem(*text, &CertIndex::builtin());
    slot.text = std::make_shared<const std::string>(std::move(*text));
    slot.source = source;
    slot.read_at_ns = read_at;
    return slot.index;
}

}  // namespace

std::shared_ptr<const TrustStore> TrustStore::current(const TrustSource& source) {
    static common::sync::ForkMutex mu;
    static FileSlot file;
    // The last store made without a directory, from the file's index.
    static std::shared_ptr<const TrustStore> last;
    // Parsing certificates takes OpenSSL's own locks: a fork waits until it
    // is done (entered before the lock, see common/sync/fork_gate.hpp).
    ForkGate::Section gate;
    if (!gate.usable()) return nullptr;  // OpenSSL's exit clean-up has begun: no call is made
    std::lock_guard<common::sync::ForkMutex> lock(mu);
    std::shared_ptr<const CertIndex> index = file_index(file, source);
    if (source.dir) {
        // OpenSSL reads a directory's certificates as chains ask for them
        // and keeps them in the store: a store that names a directory is the
        // client's own, so that a file changed in the directory is seen by
        // the next client (the file's certificates stay shared).
        return std::make_shared<const TrustStore>(std::move(index), source.dir);
    }
    if (!last || last->file_ != index) last = std::make_shared<const TrustStore>(std::move(index), std::nullopt);
    return last;
}

}  // namespace detail

namespace testing {
void set_openssl_reads_cert_dir(bool on) { detail::openssl_reads_dir.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace dezudad_http
