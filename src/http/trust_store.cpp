// The certificates a client trusts: the built-in roots and the system's,
// held as DER and parsed only when a chain asks for them; one X509_STORE per
// certificate material, shared by every client made from it.
#include "http/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dezudad_http {
namespace detail {

extern const unsigned char builtin_roots_der[];
extern const std::size_t builtin_roots_der_size;

namespace {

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

// FNV-1a over the letters and digits of each attribute's value, lower-cased,
// with a mark between attributes.
struct KeyHash {
    std::uint64_t h = 14695981039346656037ull;
    void byte(unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    }
    void unit(std::uint32_t u) {
        if (u < 128) {
            char c = static_cast<char>(u);
            if (c >= 'A' && c <= 'Z') byte(static_cast<unsigned char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) byte(static_cast<unsigned char>(c));
        }
    }
    // One attribute's value: its ASN.1 type (universal tag number) and its
    // content. Only string types count (their other characters, and other
    // types, leave the key alone, so that both ways of reading a name agree).
    void value(int type, const unsigned char* p, std::size_t n) {
        byte(0);
        switch (type) {
            case 30:  // BMPString: UCS-2, big-endian
                for (std::size_t i = 0; i + 1 < n; i += 2) unit((std::uint32_t(p[i]) << 8) | p[i + 1]);
                break;
            case 28:  // UniversalString: UCS-4, big-endian
                for (std::size_t i = 0; i + 3 < n; i += 4) {
                    unit((std::uint32_t(p[i]) << 24) | (std::uint32_t(p[i + 1]) << 16) |
                         (std::uint32_t(p[i + 2]) << 8) | p[i + 3]);
                }
                break;
            case 12: case 18: case 19: case 20: case 21: case 22: case 25: case 26: case 27:
                // UTF8String (its multi-byte sequences are all above ASCII) and the one-byte strings.
                for (std::size_t i = 0; i < n; ++i) unit(p[i]);
                break;
            default:
                break;
        }
    }
};

// The key of a Name's DER content (its sequence of relative names).
std::optional<std::uint64_t> der_name_key(std::string_view rdns) {
    KeyHash k;
    while (!rdns.empty()) {
        auto set = read_tlv(rdns);
        if (!set || set->tag != 0x31) return std::nullopt;
        std::string_view atvs = set->content;
        while (!atvs.empty()) {
            auto atv = read_tlv(atvs);
            if (!atv || atv->tag != 0x30) return std::nullopt;
            auto oid = read_tlv(atv->content);
            if (!oid || oid->tag != 0x06) return std::nullopt;
            auto value = read_tlv(atv->content.substr(oid->size));
            if (!value) return std::nullopt;
            int type = (value->tag & 0xe0) == 0 ? value->tag : -1;  // universal and primitive only
            k.value(type, reinterpret_cast<const unsigned char*>(value->content.data()), value->content.size());
            atvs.remove_prefix(atv->size);
        }
        rdns.remove_prefix(set->size);
    }
    return k.h;
}

// ---------------------------------------------------------------------------
// PEM

// Each character's value in base64: 0-63, kSpace for white space, kPad for
// '=', kBad for the rest.
constexpr unsigned char kSpace = 64, kPad = 65, kBad = 255;
constexpr std::array<unsigned char, 256> kBase64 = [] {
    std::array<unsigned char, 256> t{};
    t.fill(kBad);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    for (unsigned char c : {' ', '\n', '\r', '\t'}) t[c] = kSpace;
    t['='] = kPad;
    return t;
}();

// Appends the bytes of a base64 text (white space skipped) to `out`; false
// (and `out` as it was) when it is not base64.
bool base64_decode(std::string_view in, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + in.size() / 4 * 3 + 3);
    char* o = out.data() + start;
    std::uint32_t acc = 0;
    int n = 0;
    bool padded = false;
    for (unsigned char c : in) {
        unsigned char v = kBase64[c];
        if (v < 64 && !padded) {
            acc = (acc << 6) | v;
            if (++n == 4) {
                o[0] = static_cast<char>(acc >> 16);
                o[1] = static_cast<char>(acc >> 8);
                o[2] = static_cast<char>(acc);
                o += 3;
                n = 0;
                acc = 0;
            }
        } else if (v == kPad) {
            padded = true;
        } else if (v != kSpace) {
            out.resize(start);
            return false;
        }
    }
    if (n == 1) {
        out.resize(start);
        return false;
    }
    if (n == 2) *o++ = static_cast<char>(acc >> 4);
    if (n == 3) {
        *o++ = static_cast<char>(acc >> 10);
        *o++ = static_cast<char>(acc >> 2);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

// ---------------------------------------------------------------------------
// The lookup that finds certificates by subject in a store's indexes

struct LookupData {
    std::shared_ptr<const CertIndex> file;
};

LookupData* lookup_data(X509_LOOKUP* lu) { return static_cast<LookupData*>(X509_LOOKUP_get_method_data(lu)); }

// OpenSSL asks for the certificates with a subject name when a chain needs
// an issuer of that name that its store does not hold yet. Every indexed
// certificate whose subject has the name's key is added to the store (all at
// once: the verifier looks among the store's certificates of that name for
// the one that issued the certificate at hand); the answer is one of those
// whose name is the one asked for, if any (otherwise the next lookup, the
// directory's, is asked).
int get_by_subject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509 || !name) return 0;
    LookupData* data = lookup_data(lu);
    X509_STORE* store = X509_LOOKUP_get_store(lu);
    if (!data || !store) return 0;
    std::uint64_t key = name_key(name);
    bool any = CertIndex::builtin().add_matching(key, store);
    if (data->file && data->file->add_matching(key, store)) any = true;
    if (!any) return 0;
    // The store now holds every candidate: take one of this exact name from it.
    X509* found = nullptr;
    if (!X509_STORE_lock(store)) return 0;
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    int idx = X509_OBJECT_idx_by_subject(objs, X509_LU_X509, name);
    if (idx >= 0) found = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, idx));
    if (found && !X509_up_ref(found)) found = nullptr;
    X509_STORE_unlock(store);
    if (!found) return 0;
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

std::int64_t stat_mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The whole of a file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

const char* const kSystemBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};

}  // namespace

std::uint64_t name_key(const X509_NAME* name) {
    KeyHash k;
    int n = X509_NAME_entry_count(name);
    for (int i = 0; i < n; ++i) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        if (!v) {
            k.byte(0);
            continue;
        }
        k.value(ASN1_STRING_type(v), ASN1_STRING_get0_data(v), static_cast<std::size_t>(ASN1_STRING_length(v)));
    }
    return k.h;
}

std::optional<std::uint64_t> subject_key(std::string_view der) {
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version
    // OPTIONAL, serialNumber, signature, issuer, validity, subject, ... } ... }
    auto cert = read_tlv(der);
    if (!cert || cert->tag != 0x30 || cert->size != der.size()) return std::nullopt;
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
    auto subject = next();
    if (!subject || subject->tag != 0x30) return std::nullopt;
    return der_name_key(subject->content);
}

// ---------------------------------------------------------------------------
// CertIndex

CertIndex::CertIndex(std::string_view der, std::shared_ptr<const void> keep) : keep_(std::move(keep)) {
    while (!der.empty()) {
        auto t = read_tlv(der);
        if (!t || t->tag != 0x30) break;
        std::string_view one = der.substr(0, t->size);
        if (auto key = subject_key(one)) entries_.push_back(Entry{*key, one});
        der.remove_prefix(t->size);
    }
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

CertIndex::~CertIndex() {
    for (Entry& e : entries_) {
        if (e.cert) X509_free(e.cert);
    }
}

const CertIndex& CertIndex::builtin() {
    static const CertIndex* const roots = new CertIndex(
        std::string_view(reinterpret_cast<const char*>(builtin_roots_der), builtin_roots_der_size), nullptr);
    return *roots;
}

std::shared_ptr<const CertIndex> CertIndex::from_pem(std::string_view pem, const CertIndex* skip) {
    auto der = std::make_shared<std::string>();
    der->reserve(pem.size() * 3 / 4 + 4);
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
        if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;
        const std::size_t mark = der->size();
        if (!base64_decode(pem.substr(body, end - body), *der)) continue;
        std::string_view one = std::string_view(*der).substr(mark);
        // Not one certificate, or one of the built-in roots: left out.
        if (!subject_key(one) || (skip && skip->contains(one))) der->resize(mark);
    }
    std::string_view view = *der;
    return std::make_shared<const CertIndex>(view, std::shared_ptr<const void>(der));
}

X509* CertIndex::parsed(const Entry& e) const {
    // Under mu_: parsed once, whichever thread asks first.
    if (e.cert || e.failed) return e.cert;
    const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
    // A certificate that does not parse is not trusted; its errors are not
    // left for the TLS handshake that asked to report as its own.
    ERR_set_mark();
    e.cert = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    e.failed = e.cert == nullptr;
    ERR_pop_to_mark();
    return e.cert;
}

bool CertIndex::add_matching(std::uint64_t key, X509_STORE* store) const {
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

bool CertIndex::contains(std::string_view der) const {
    auto key = subject_key(der);
    if (!key) return false;
    auto range = std::equal_range(entries_.begin(), entries_.end(), Entry{*key, {}},
                                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (auto it = range.first; it != range.second; ++it) {
        if (it->der == der) return true;
    }
    return false;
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
        s.mtime_ns = stat_mtime_ns(st);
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
    X509_LOOKUP_set_method_data(lu, new LookupData{file_});
    if (dir) {
        if (X509_LOOKUP* d = X509_STORE_add_lookup(st, X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(d, dir->c_str(), X509_FILETYPE_PEM);
        }
    }
    store_ = st;
}

TrustStore::~TrustStore() {
    if (store_) X509_STORE_free(store_);
}

std::shared_ptr<const TrustStore> TrustStore::make(std::string_view file_pem, const std::optional<std::string>& dir) {
    return std::make_shared<const TrustStore>(CertIndex::from_pem(file_pem, &CertIndex::builtin()), dir);
}

namespace {

std::int64_t now_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A file modified less than this long before it was read may be modified
// again without its modification time changing (file systems stamp times
// at their own granularity, from a clock that lags): until then its
// identity alone does not show that it is unchanged.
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
           a.mtime_ns == b.mtime_ns;
}

// The index of the file `source` names, as it is now (under the caller's lock).
std::shared_ptr<const CertIndex> file_index(FileSlot& slot, const TrustSource& source) {
    if (slot.index && same_file(slot.source, source) && source.mtime_ns + kStampGranularityNs < slot.read_at_ns) {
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
}  // namespace dezudad_http
