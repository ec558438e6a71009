// The certificates a client trusts: found by subject without parsing every
// one, and trusted exactly as a store holding all of them parsed would (the
// oracle: OpenSSL loading the same file, then the built-in roots).
#include "http/client.hpp"
#include "http/trust_store.hpp"

#include "der.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace dezudad_http::detail;

namespace dezudad_http::detail {
extern const unsigned char builtin_roots_der[];
extern const std::size_t builtin_roots_der_size;
extern const std::size_t builtin_roots_count;
}  // namespace dezudad_http::detail

namespace {

struct Free {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using NamePtr = std::unique_ptr<X509_NAME, Free>;

// A name of (field, ASN.1 string type, value) entries; an entry marked
// `joins` is a further part of the previous entry's RDN.
struct Attr {
    const char* field;
    int type;  // MBSTRING_ASC, V_ASN1_UTF8STRING, ...
    const char* value;
    bool joins = false;
};

NamePtr make_name(std::initializer_list<Attr> attrs) {
    NamePtr n(X509_NAME_new());
    for (const Attr& a : attrs) {
        X509_NAME_ENTRY* e = nullptr;
        if (a.type == MBSTRING_ASC) {
            e = X509_NAME_ENTRY_create_by_txt(nullptr, a.field, MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>(a.value), -1);
        } else {
            // The value stored with exactly this type.
            e = X509_NAME_ENTRY_create_by_txt(nullptr, a.field, a.type,
                                              reinterpret_cast<const unsigned char*>(a.value), -1);
            if (e) {
                ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
                if (a.type == V_ASN1_BMPSTRING) {
                    std::string ucs2;
                    for (const char* p = a.value; *p; ++p) {
                        ucs2.push_back('\0');
                        ucs2.push_back(*p);
                    }
                    ASN1_STRING_set(s, ucs2.data(), static_cast<int>(ucs2.size()));
                }
            }
        }
        EXPECT_NE(e, nullptr) << a.field;
        X509_NAME_add_entry(n.get(), e, -1, a.joins ? -1 : 0);
        X509_NAME_ENTRY_free(e);
    }
    return n;
}

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// What a certificate made by `issue` is.
struct Spec {
    const X509_NAME* subject;
    EVP_PKEY* key;
    // Its issuer: named, with the key it is signed with, and (for the
    // authority key identifier) its certificate. A self-signed one when
    // `signer` is null.
    const X509_NAME* issuer = nullptr;
    EVP_PKEY* signer = nullptr;
    X509* issuer_cert = nullptr;
    bool ca = false;
    long serial = 1;
    int pathlen = -1;                        // a CA's, when not negative
    const char* constraints = nullptr;       // name constraints, in OpenSSL's configuration syntax
    const char* dns = nullptr;               // subjectAltName DNS name
    long from_hours = -1, to_hours = 24 * 365;  // validity around now
    bool key_ids = true;
};

X509Ptr issue(const Spec& s) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), s.from_hours * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), s.to_hours * 3600);
    X509_set_subject_name(x.get(), s.subject);
    X509_set_issuer_name(x.get(), s.issuer ? s.issuer : s.subject);
    X509_set_pubkey(x.get(), s.key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, s.issuer_cert ? s.issuer_cert : x.get(), x.get(), nullptr, nullptr, 0);
    const auto add_ext = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        EXPECT_NE(ext, nullptr) << value;
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    std::string bc = s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    if (s.ca && s.pathlen >= 0) bc += ",pathlen:" + std::to_string(s.pathlen);
    add_ext(NID_basic_constraints, bc);
    if (s.ca) add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
    else add_ext(NID_key_usage, "critical,digitalSignature");
    if (s.dns) add_ext(NID_subject_alt_name, std::string("DNS:") + s.dns);
    if (s.constraints) add_ext(NID_name_constraints, std::string("critical,") + s.constraints);
    if (s.key_ids && s.ca) add_ext(NID_subject_key_identifier, "hash");
    if (s.key_ids && s.issuer_cert) add_ext(NID_authority_key_identifier, "keyid:always");
    EXPECT_GT(X509_sign(x.get(), s.signer ? s.signer : s.key, EVP_sha256()), 0);
    return x;
}

// A certificate of `subject` and `key`, naming `issuer` as its issuer and
// signed with `signer` (itself when both are null: a self-signed CA). A CA
// carries its key's identifier; a certificate issued under `issuer_cert`
// names that identifier as its issuer's.
X509Ptr make_cert(const X509_NAME* subject, EVP_PKEY* key, const X509_NAME* issuer, EVP_PKEY* signer, bool ca,
                  long serial, X509* issuer_cert = nullptr) {
    Spec s{subject, key, issuer, signer, issuer_cert};
    s.ca = ca;
    s.serial = serial;
    return issue(s);
}

std::string pem_of(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string der_of(X509* x) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
    return out;
}

// Whether `leaf` verifies against the store (the certificates' dates
// checked as OpenSSL does by default; no chain beyond the leaf is sent).
bool verifies(const TrustStore& trust, X509* leaf, int* error = nullptr) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, trust.store(), leaf, nullptr);
    int ok = X509_verify_cert(ctx);
    if (error) *error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    return ok == 1;
}

std::vector<std::string> split_der(const unsigned char* p, std::size_t n) {
    std::vector<std::string> out;
    const unsigned char* end = p + n;
    while (p < end) {
        const unsigned char* at = p;
        X509* x = d2i_X509(nullptr, &p, end - p);
        if (!x) break;
        X509_free(x);
        out.emplace_back(reinterpret_cast<const char*>(at), static_cast<std::size_t>(p - at));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Certificates respelt in BER by hand: DER elements read and written, and a
// certificate's to-be-signed part changed and signed again.

using der::tlv;

// The elements inside the element `x`.
std::vector<std::string> inside(std::string_view x) {
    std::vector<std::string> out;
    if (auto t = der::read_tlv(x)) {
        for (std::string_view c : der::children(t->content)) out.emplace_back(c);
    }
    return out;
}

std::string der_of(const X509_NAME* n) {
    unsigned char* p = nullptr;
    int len = i2d_X509_NAME(n, &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(len));
    OPENSSL_free(p);
    return out;
}

NamePtr name_from(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

// A Name's DER with the parts of each multi-valued RDN in reverse order (a
// SET OF out of DER's order, which BER allows).
std::string reversed_sets(std::string_view name) {
    std::string rdns;
    for (const std::string& set : inside(name)) {
        std::vector<std::string> parts = inside(set);
        std::string joined;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) joined += *it;
        rdns += tlv(0x31, joined);
    }
    return tlv(0x30, rdns);
}

// A Name's DER with its UTF8String values as constructed strings of two
// pieces each (BER).
std::string constructed_strings(std::string_view name) {
    std::string rdns;
    for (const std::string& set : inside(name)) {
        std::string parts;
        for (const std::string& atv : inside(set)) {
            std::vector<std::string> f = inside(atv);
            der::Tlv v = *der::read_tlv(f[1]);
            if (v.tag == 0x0c) {
                std::string_view c = v.content;
                f[1] = tlv(0x2c, tlv(0x0c, c.substr(0, c.size() / 2)) + tlv(0x0c, c.substr(c.size() / 2)));
            }
            parts += tlv(0x30, f[0] + f[1]);
        }
        rdns += tlv(0x31, parts);
    }
    return tlv(0x30, rdns);
}

// `x` with its issuer (`field` 3) or subject (5) name replaced by `name`'s
// bytes, signed again with `signer`.
X509Ptr with_name(X509* x, int field, const std::string& name, EVP_PKEY* signer) {
    std::string der = der_of(x);
    std::vector<std::string> top = inside(der);  // to-be-signed, algorithm, signature
    std::vector<std::string> tbs = inside(top[0]);
    tbs[static_cast<std::size_t>(field)] = name;  // after the version, serial number, algorithm (, issuer, validity)
    std::string tbs_der;
    for (const std::string& f : tbs) tbs_der += f;
    tbs_der = tlv(0x30, tbs_der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t sig_len = 0;
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, signer), 1);
    const auto* tbs_bytes = reinterpret_cast<const unsigned char*>(tbs_der.data());
    EVP_DigestSign(md, nullptr, &sig_len, tbs_bytes, tbs_der.size());
    std::string sig(sig_len, '\0');
    EXPECT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len, tbs_bytes, tbs_der.size()), 1);
    sig.resize(sig_len);
    EVP_MD_CTX_free(md);
    std::string cert = tlv(0x30, tbs_der + top[1] + tlv(0x03, std::string(1, '\0') + sig));
    const auto* p = reinterpret_cast<const unsigned char*>(cert.data());
    X509Ptr out(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
    EXPECT_TRUE(out);
    return out;
}
constexpr int kIssuerField = 3, kSubjectField = 5;

// ---------------------------------------------------------------------------
// PEM blocks

std::string pem_block(const char* label, std::string_view bytes) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, label, "", reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size()));
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

// `x` as a "TRUSTED CERTIFICATE" block: trusted for the uses in `trust`,
// distrusted for those in `reject` (NIDs of extended key usages).
std::string pem_trusted(X509* x, std::initializer_list<int> trust, std::initializer_list<int> reject) {
    X509Ptr c(X509_dup(x));
    for (int nid : trust) X509_add1_trust_object(c.get(), OBJ_nid2obj(nid));
    for (int nid : reject) X509_add1_reject_object(c.get(), OBJ_nid2obj(nid));
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_AUX(b, c.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

// ---------------------------------------------------------------------------
// The oracle: a store holding every certificate parsed

// The built-in roots, parsed.
const std::vector<X509Ptr>& builtin_roots() {
    static const std::vector<X509Ptr> roots = [] {
        std::vector<X509Ptr> out;
        for (const std::string& der : split_der(builtin_roots_der, builtin_roots_der_size)) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            out.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        }
        return out;
    }();
    return roots;
}

// A store as OpenSSL makes one from the certificate file `pem` (and the
// directory), then the built-in roots. OpenSSL refuses a whole file with a
// block it cannot read, where the trust store skips the block: such a file
// is read block by block, as OpenSSL reads each.
X509_STORE* oracle_store(const std::string& pem, const std::optional<std::string>& dir,
                         const std::filesystem::path& scratch) {
    X509_STORE* st = X509_STORE_new();
    std::ofstream(scratch, std::ios::binary | std::ios::trunc) << pem;
    ERR_set_mark();
    if (!pem.empty() && !X509_STORE_load_file(st, scratch.c_str())) {
        X509_STORE_free(st);
        st = X509_STORE_new();
        BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        for (;;) {
            char* name = nullptr;
            char* header = nullptr;
            unsigned char* data = nullptr;
            long len = 0;
            if (!PEM_read_bio(b, &name, &header, &data, &len)) {
                if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
                continue;  // a block that is not base64
            }
            const unsigned char* p = data;
            X509* x = nullptr;
            if (std::strcmp(name, "TRUSTED CERTIFICATE") == 0) x = d2i_X509_AUX(nullptr, &p, len);
            else if (std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "X509 CERTIFICATE") == 0)
                x = d2i_X509(nullptr, &p, len);
            if (x) X509_STORE_add_cert(st, x);
            X509_free(x);
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
        }
        BIO_free(b);
    }
    ERR_pop_to_mark();
    if (dir) X509_STORE_load_path(st, dir->c_str());
    for (const X509Ptr& root : builtin_roots()) X509_STORE_add_cert(st, root.get());
    return st;
}

struct Verdict {
    bool ok;
    int error, depth;
    bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Verdict& v) {
    return o << (v.ok ? "trusted" : "refused") << " (" << X509_verify_cert_error_string(v.error) << " at depth "
             << v.depth << ")";
}

// How `leaf` (sent with `chain`) verifies against `store` as a TLS client
// verifies a server: for `host` when given; when `as_server` is false only
// the trust of the chain's root for servers is checked, not the leaf's
// purpose (a root verified as itself).
Verdict verify_in(X509_STORE* store, X509* leaf, const std::vector<X509*>& chain, const char* host, bool as_server) {
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (X509* c : chain) sk_X509_push(untrusted, c);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    if (as_server) X509_STORE_CTX_set_default(ctx, "ssl_server");
    else X509_STORE_CTX_set_trust(ctx, X509_TRUST_SSL_SERVER);
    if (host) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
    Verdict v{X509_verify_cert(ctx) == 1, X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx)};
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    return v;
}

}  // namespace

// Names OpenSSL takes as equal share a key, whatever their string types,
// ASCII case and spacing, the order of a multi-valued RDN's parts or a
// string's encoding; the key read from a certificate's DER is the one of its
// parsed subject. (Names are read back from their DER, as a certificate's
// are: the order of an RDN's parts is then the encoding's.)
TEST(HttpTrustStore, EqualNamesShareTheirKey) {
    struct Case {
        const char* what;
        NamePtr a, b;
    };
    NamePtr multi = make_name({{"O", MBSTRING_ASC, "Acme"}, {"OU", MBSTRING_ASC, "Ops", true}});
    NamePtr ber = make_name({{"O", V_ASN1_UTF8STRING, "Acme BER"}, {"CN", V_ASN1_UTF8STRING, "BER Root"}});
    Case cases[] = {
        {"printable and UTF-8, case and spaces",
         make_name({{"C", MBSTRING_ASC, "US"}, {"O", MBSTRING_ASC, "Example Trust"}, {"CN", MBSTRING_ASC, "Root CA 1"}}),
         make_name({{"C", V_ASN1_UTF8STRING, "us"},
                    {"O", V_ASN1_UTF8STRING, "  example   TRUST "},
                    {"CN", V_ASN1_UTF8STRING, "root ca 1"}})},
        {"BMPString",
         make_name({{"CN", MBSTRING_ASC, "Wide Root"}}), make_name({{"CN", V_ASN1_BMPSTRING, "wide root"}})},
        {"T61String and IA5String",
         make_name({{"O", V_ASN1_T61STRING, "Old Style"}}), make_name({{"O", V_ASN1_IA5STRING, "old style"}})},
        {"a multi-valued RDN's parts in the other order",
         name_from(der_of(multi.get())), name_from(reversed_sets(der_of(multi.get())))},
        {"case and spaces that change the DER order of an RDN's parts",
         name_from(der_of(multi.get())),
         name_from(der_of(make_name({{"O", MBSTRING_ASC, "acme"}, {"OU", MBSTRING_ASC, "OPS   ", true}}).get()))},
        {"constructed strings", name_from(der_of(ber.get())), name_from(constructed_strings(der_of(ber.get())))},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.a && c.b);
        ASSERT_EQ(X509_NAME_cmp(c.a.get(), c.b.get()), 0) << "the case itself is wrong";
        EXPECT_EQ(name_key(c.a.get()), name_key(c.b.get()));
        KeyPtr k = new_key();
        X509Ptr cert = make_cert(c.a.get(), k.get(), nullptr, nullptr, true, 1);
        X509Ptr respelt = with_name(cert.get(), kSubjectField, der_of(c.b.get()), k.get());
        EXPECT_EQ(subject_key(der_of(respelt.get())), name_key(c.a.get()));
        // What follows a certificate is not looked at.
        EXPECT_EQ(subject_key(der_of(respelt.get()) + "trailing"), name_key(c.a.get()));
    }
    EXPECT_NE(name_key(make_name({{"CN", MBSTRING_ASC, "Root CA 1"}}).get()),
              name_key(make_name({{"CN", MBSTRING_ASC, "Root CA 2"}}).get()));
    EXPECT_EQ(subject_key("\x30\x03\x02\x01\x01"), std::nullopt);
    EXPECT_EQ(subject_key(""), std::nullopt);
}

// Every built-in root is found by its own subject: the key read from its DER
// agrees with OpenSSL's parse of it, a store made of the built-in roots alone
// (their keys computed at build time) trusts each of them, and an index
// given keys this OpenSSL would not give computes its own.
TEST(HttpTrustStore, EveryBuiltInRootIsFound) {
    std::vector<std::string> roots = split_der(builtin_roots_der, builtin_roots_der_size);
    ASSERT_EQ(roots.size(), builtin_roots_count);
    ASSERT_GT(roots.size(), 50u);
    auto trust = TrustStore::make("", std::nullopt);
    const std::vector<std::uint32_t> wrong_keys(roots.size(), 0);
    const CertIndex recomputed(
        std::string_view(reinterpret_cast<const char*>(builtin_roots_der), builtin_roots_der_size), wrong_keys);
    for (const std::string& der : roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(x);
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(x.get()), name, sizeof name);
        SCOPED_TRACE(name);
        EXPECT_EQ(subject_key(der), name_key(X509_get_subject_name(x.get())));
        X509_STORE* alone = X509_STORE_new();
        EXPECT_TRUE(recomputed.add_matching(name_key(X509_get_subject_name(x.get())), alone));
        X509_STORE_free(alone);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, trust->store(), x.get(), nullptr);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
        EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        X509_STORE_CTX_free(ctx);
    }
}

// Every chain of the table gets the verdict, and the verification error, of
// a store holding every certificate parsed: OpenSSL loading the same file
// (and directory), then the built-in roots.
TEST(HttpTrustStore, ChainsVerifyAsWithEveryCertificateParsed) {
    const auto key = [] { return new_key(); };
    const auto name = [](const char* cn) { return make_name({{"O", MBSTRING_ASC, "Trust Test"}, {"CN", MBSTRING_ASC, cn}}); };
    KeyPtr leaf_key = key();
    NamePtr leaf_name = make_name({{"CN", MBSTRING_ASC, "leaf.test"}});
    // A leaf for `host` under `ca` (named `issuer`, signed with `signer`).
    const auto leaf_under = [&](X509* ca, const X509_NAME* issuer, EVP_PKEY* signer, Spec more = {}) {
        more.subject = leaf_name.get();
        more.key = leaf_key.get();
        more.issuer = issuer;
        more.signer = signer;
        more.issuer_cert = more.key_ids ? ca : nullptr;
        if (!more.dns) more.dns = "leaf.test";
        more.serial = 100;
        return issue(more);
    };
    const auto ca = [&](const X509_NAME* n, EVP_PKEY* k, Spec more = {}) {
        more.subject = n;
        more.key = k;
        more.ca = true;
        return issue(more);
    };

    // The ordinary root, a spelling of its name, a renewal under the same name.
    NamePtr root_name = name("Test Root CA");
    NamePtr root_spelt = make_name({{"O", V_ASN1_UTF8STRING, "trust  TEST "}, {"CN", V_ASN1_UTF8STRING, "test root ca"}});
    KeyPtr root_key = key(), renewed_key = key();
    X509Ptr root = ca(root_name.get(), root_key.get());
    X509Ptr renewed = ca(root_name.get(), renewed_key.get(), {.serial = 2});
    X509Ptr leaf = leaf_under(root.get(), root_name.get(), root_key.get());
    X509Ptr leaf_spelt = leaf_under(root.get(), root_spelt.get(), root_key.get());
    X509Ptr leaf_renewed = leaf_under(renewed.get(), root_name.get(), renewed_key.get());
    X509Ptr leaf_expired = leaf_under(root.get(), root_name.get(), root_key.get(), {.from_hours = -48, .to_hours = -24});
    X509Ptr leaf_future = leaf_under(root.get(), root_name.get(), root_key.get(), {.from_hours = 24, .to_hours = 48});

    // Twin roots without key identifiers: one name, two keys.
    NamePtr twin_name = name("Twin Root");
    KeyPtr twin1_key = key(), twin2_key = key();
    X509Ptr twin1 = ca(twin_name.get(), twin1_key.get(), {.key_ids = false});
    X509Ptr twin2 = ca(twin_name.get(), twin2_key.get(), {.serial = 2, .key_ids = false});
    X509Ptr leaf_twin1 = leaf_under(twin1.get(), twin_name.get(), twin1_key.get(), {.key_ids = false});
    X509Ptr leaf_twin2 = leaf_under(twin2.get(), twin_name.get(), twin2_key.get(), {.key_ids = false});

    // Two names of one key (OpenSSL's name hash collides on them).
    NamePtr col1_name = make_name({{"CN", MBSTRING_ASC, "Root 14246"}});
    NamePtr col2_name = make_name({{"CN", MBSTRING_ASC, "Root 75831"}});
    EXPECT_EQ(name_key(col1_name.get()), name_key(col2_name.get()));
    ASSERT_NE(X509_NAME_cmp(col1_name.get(), col2_name.get()), 0);
    KeyPtr col1_key = key(), col2_key = key();
    X509Ptr col1 = ca(col1_name.get(), col1_key.get());
    X509Ptr col2 = ca(col2_name.get(), col2_key.get());
    X509Ptr leaf_col1 = leaf_under(col1.get(), col1_name.get(), col1_key.get());

    // A multi-valued RDN: the issuer named with its parts in the other
    // (BER) order, or with case and spaces that change their DER order.
    NamePtr multi_name = make_name({{"O", MBSTRING_ASC, "Acme"}, {"OU", MBSTRING_ASC, "Ops", true}});
    NamePtr multi_folded = make_name({{"O", MBSTRING_ASC, "acme"}, {"OU", MBSTRING_ASC, "OPS   ", true}});
    KeyPtr multi_key = key();
    X509Ptr multi = ca(multi_name.get(), multi_key.get());
    X509Ptr leaf_multi = leaf_under(multi.get(), multi_name.get(), multi_key.get());
    X509Ptr leaf_multi_reversed =
        with_name(leaf_multi.get(), kIssuerField, reversed_sets(der_of(multi_name.get())), multi_key.get());
    X509Ptr leaf_multi_folded = leaf_under(multi.get(), multi_folded.get(), multi_key.get());

    // A root whose subject's strings are constructed (BER).
    NamePtr ber_name = make_name({{"O", V_ASN1_UTF8STRING, "Acme BER"}, {"CN", V_ASN1_UTF8STRING, "BER Root"}});
    KeyPtr ber_key = key();
    X509Ptr ber_plain = ca(ber_name.get(), ber_key.get());
    X509Ptr ber_root = with_name(ber_plain.get(), kSubjectField, constructed_strings(der_of(ber_name.get())), ber_key.get());
    X509Ptr leaf_ber = leaf_under(ber_plain.get(), ber_name.get(), ber_key.get());

    // Chains through intermediates: an ordinary one, one that is no CA, one
    // beyond its root's path length, one with name constraints.
    NamePtr chain_name = name("Chain Root"), inter_name = name("Chain Intermediate"), notca_name = name("Not A CA"),
            path_name = name("Pathlen Root"), path_inter_name = name("Pathlen Intermediate"),
            nc_name = name("Constrained Intermediate");
    KeyPtr chain_key = key(), inter_key = key(), notca_key = key(), path_key = key(), path_inter_key = key(),
           nc_key = key();
    X509Ptr chain_root = ca(chain_name.get(), chain_key.get());
    X509Ptr inter = ca(inter_name.get(), inter_key.get(),
                       {.issuer = chain_name.get(), .signer = chain_key.get(), .issuer_cert = chain_root.get()});
    X509Ptr leaf_inter = leaf_under(inter.get(), inter_name.get(), inter_key.get());
    X509Ptr notca = issue({.subject = notca_name.get(), .key = notca_key.get(), .issuer = chain_name.get(),
                           .signer = chain_key.get(), .issuer_cert = chain_root.get(), .dns = "notca.test"});
    X509Ptr leaf_notca = leaf_under(notca.get(), notca_name.get(), notca_key.get(), {.key_ids = false});
    X509Ptr path_root = ca(path_name.get(), path_key.get(), {.pathlen = 0});
    X509Ptr path_inter = ca(path_inter_name.get(), path_inter_key.get(),
                            {.issuer = path_name.get(), .signer = path_key.get(), .issuer_cert = path_root.get()});
    X509Ptr leaf_path = leaf_under(path_inter.get(), path_inter_name.get(), path_inter_key.get());
    X509Ptr nc = ca(nc_name.get(), nc_key.get(),
                    {.issuer = chain_name.get(), .signer = chain_key.get(), .issuer_cert = chain_root.get(),
                     .constraints = "permitted;DNS:.good.test"});
    X509Ptr leaf_nc_good = leaf_under(nc.get(), nc_name.get(), nc_key.get(), {.dns = "a.good.test"});
    X509Ptr leaf_nc_bad = leaf_under(nc.get(), nc_name.get(), nc_key.get(), {.dns = "a.bad.test"});

    // An expired root.
    NamePtr old_name = name("Old Root");
    KeyPtr old_key = key();
    X509Ptr old_root = ca(old_name.get(), old_key.get(), {.from_hours = -48, .to_hours = -1});
    X509Ptr leaf_old = leaf_under(old_root.get(), old_name.get(), old_key.get());

    // Cross-signing: B's key certified by A as well as by itself.
    NamePtr a_name = name("Cross A"), b_name = name("Cross B");
    KeyPtr a_key = key(), b_key = key();
    X509Ptr a_root = ca(a_name.get(), a_key.get());
    X509Ptr b_root = ca(b_name.get(), b_key.get());
    X509Ptr b_by_a = ca(b_name.get(), b_key.get(),
                        {.issuer = a_name.get(), .signer = a_key.get(), .issuer_cert = a_root.get(), .serial = 3});
    X509Ptr leaf_b = leaf_under(b_root.get(), b_name.get(), b_key.get());

    // A built-in root, valid now, verified as itself.
    X509* builtin = nullptr;
    for (const X509Ptr& p : builtin_roots()) {
        X509* r = p.get();
        if (r && (X509_get_extension_flags(r) & EXFLAG_SS) && X509_cmp_current_time(X509_get0_notBefore(r)) < 0 &&
            X509_cmp_current_time(X509_get0_notAfter(r)) > 0) {
            builtin = r;
            break;
        }
    }
    ASSERT_NE(builtin, nullptr);

    // A directory holding a root under OpenSSL's hashed name.
    std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("trust-store-test-" + std::to_string(::getpid()));
    std::filesystem::path dir = tmp / "dir";
    std::filesystem::create_directories(dir);
    for (X509* x : {root.get(), col1.get()}) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, nullptr));
        std::ofstream(dir / hash) << pem_of(x);
    }

    const std::string R = pem_of(root.get());
    const std::string not_base64 = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
    const std::string not_der = pem_block("CERTIFICATE", "\x30\x03\x02\x01\x01");
    const std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    const std::string bad_settings = pem_block("TRUSTED CERTIFICATE", der_of(root.get()) + "\x04\x01x");
    const int server = NID_server_auth, client = NID_client_auth;

    struct Row {
        const char* what;
        std::string file;
        X509* leaf;
        bool trusted;  // the expected verdict: what the row is about
        std::vector<X509*> sent = {};
        const char* host = nullptr;
        bool with_dir = false;
        bool as_server = true;
    };
    const Row rows[] = {
        // Ordinary chains.
        {"its root in the file", R, leaf.get(), true},
        {"no root", "", leaf.get(), false},
        {"the right host", R, leaf.get(), true, {}, "leaf.test"},
        {"a wrong host", R, leaf.get(), false, {}, "other.test"},
        {"an expired leaf", R, leaf_expired.get(), false},
        {"a leaf not yet valid", R, leaf_future.get(), false},
        {"an expired root", pem_of(old_root.get()), leaf_old.get(), false},
        {"the issuer named in another spelling", R, leaf_spelt.get(), true},
        {"an intermediate sent, its root in the file", pem_of(chain_root.get()), leaf_inter.get(), true, {inter.get()}},
        {"the intermediate only in the file", pem_of(inter.get()), leaf_inter.get(), false},
        {"intermediate and root in the file", pem_of(inter.get()) + pem_of(chain_root.get()), leaf_inter.get(), true},
        {"an issuer that is no CA", pem_of(chain_root.get()), leaf_notca.get(), false, {notca.get()}},
        {"a chain longer than its root's path length", pem_of(path_root.get()), leaf_path.get(), false,
         {path_inter.get()}},
        {"a name its intermediate's constraints permit", pem_of(chain_root.get()), leaf_nc_good.get(), true,
         {nc.get()}},
        {"a name its intermediate's constraints exclude", pem_of(chain_root.get()), leaf_nc_bad.get(), false,
         {nc.get()}},
        // Roots of one name, or of one key.
        {"the second of two roots of one name", R + pem_of(renewed.get()), leaf_renewed.get(), true},
        {"the first of two roots of one name", pem_of(renewed.get()) + R, leaf.get(), true},
        {"twins without key identifiers, under the first", pem_of(twin1.get()) + pem_of(twin2.get()),
         leaf_twin1.get(), true},
        {"twins without key identifiers, under the second", pem_of(twin1.get()) + pem_of(twin2.get()),
         leaf_twin2.get(), false},
        {"only a root whose name shares the key", pem_of(col2.get()), leaf_col1.get(), false},
        {"a root whose name shares the key beside the right one", pem_of(col2.get()) + pem_of(col1.get()),
         leaf_col1.get(), true},
        {"cross-signed, through the other root", pem_of(a_root.get()) + pem_of(b_by_a.get()), leaf_b.get(), true},
        {"cross-signed, without the other root", pem_of(b_by_a.get()), leaf_b.get(), false},
        {"cross-signed, then its own root", pem_of(b_by_a.get()) + pem_of(b_root.get()), leaf_b.get(), false},
        {"its own root, then cross-signed", pem_of(b_root.get()) + pem_of(b_by_a.get()), leaf_b.get(), true},
        // Names OpenSSL takes as equal.
        {"an RDN's parts in the other order", pem_of(multi.get()), leaf_multi_reversed.get(), true},
        {"an RDN's parts in the other DER order by case and spaces", pem_of(multi.get()), leaf_multi_folded.get(), true},
        {"a root's name in constructed strings", pem_of(ber_root.get()), leaf_ber.get(), true},
        // Trust settings.
        {"distrusted for servers, then plain", pem_trusted(root.get(), {}, {server}) + R, leaf.get(), false},
        {"plain, then distrusted for servers", R + pem_trusted(root.get(), {}, {server}), leaf.get(), true},
        {"trusted for servers", pem_trusted(root.get(), {server}, {}), leaf.get(), true},
        {"trusted for clients only", pem_trusted(root.get(), {client}, {}), leaf.get(), false},
        {"distrusted for clients only", pem_trusted(root.get(), {}, {client}), leaf.get(), true},
        {"trust settings that do not parse, then plain", bad_settings + R, leaf.get(), true},
        {"a built-in root", "", builtin, true, {}, nullptr, false, false},
        {"a built-in root distrusted for servers", pem_trusted(builtin, {}, {server}), builtin, false, {}, nullptr,
         false, false},
        {"a built-in root, plain then distrusted", pem_of(builtin) + pem_trusted(builtin, {}, {server}), builtin,
         true, {}, nullptr, false, false},
        {"a built-in root trusted for servers", pem_trusted(builtin, {server}, {}), builtin, true, {}, nullptr,
         false, false},
        {"a built-in root trusted for clients only", pem_trusted(builtin, {client}, {}), builtin, false, {}, nullptr,
         false, false},
        // Blocks.
        {"a block of the root and other bytes", pem_block("CERTIFICATE", der_of(root.get()) + "\x05\x00 and more"),
         leaf.get(), true},
        {"a block of the root and another certificate",
         pem_block("CERTIFICATE", der_of(root.get()) + der_of(col2.get())), leaf.get(), true},
        {"a block of another certificate and the root",
         pem_block("CERTIFICATE", der_of(col2.get()) + der_of(root.get())), leaf.get(), false},
        {"an X509 CERTIFICATE block", pem_block("X509 CERTIFICATE", der_of(root.get())), leaf.get(), true},
        {"blocks that are not certificates, then the root", not_base64 + not_der + key_block + R, leaf.get(), true},
        // A directory.
        {"its root in the directory only", "", leaf_spelt.get(), true, {}, nullptr, true},
        {"its root in the directory, one whose name shares the key in the file", pem_of(col2.get()),
         leaf_col1.get(), true, {}, nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<std::string> d = row.with_dir ? std::optional<std::string>(dir.string()) : std::nullopt;
        X509_STORE* oracle = oracle_store(row.file, d, tmp / "bundle.pem");
        Verdict want = verify_in(oracle, row.leaf, row.sent, row.host, row.as_server);
        X509_STORE_free(oracle);
        EXPECT_EQ(want.ok, row.trusted) << "the row itself is wrong: " << want;
        auto trust = TrustStore::make(row.file, d);
        EXPECT_EQ(verify_in(trust->store(), row.leaf, row.sent, row.host, row.as_server), want);
        // Again on the same store, which now holds what the first chain asked for.
        EXPECT_EQ(verify_in(trust->store(), row.leaf, row.sent, row.host, row.as_server), want);
    }
    std::filesystem::remove_all(tmp);
}

// Clients made and verifying from many threads at once, with the same
// certificate material: one store, each certificate parsed once.
TEST(HttpTrustStore, ManyThreadsMakeClientsOnOneStore) {
    NamePtr root_name = make_name({{"CN", MBSTRING_ASC, "Threads Root"}});
    NamePtr leaf_name = make_name({{"CN", MBSTRING_ASC, "threads.test"}});
    KeyPtr root_key = new_key(), leaf_key = new_key();
    X509Ptr root = make_cert(root_name.get(), root_key.get(), nullptr, nullptr, true, 1);
    X509Ptr leaf = make_cert(leaf_name.get(), leaf_key.get(), root_name.get(), root_key.get(), false, 2, root.get());
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("trust-store-threads-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(file) << pem_of(root.get());
    const char* saved_file = std::getenv("SSL_CERT_FILE");
    std::optional<std::string> saved = saved_file ? std::optional<std::string>(saved_file) : std::nullopt;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");

    constexpr int kThreads = 32;
    std::vector<std::shared_ptr<const TrustStore>> got(kThreads);
    std::atomic<int> ok{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
        ts.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int j = 0; j < 20; ++j) {
                dezudad_http::ClientSettings s = dezudad_http::ClientSettings::from_environment();
                ok += s.trust && verifies(*s.trust, leaf.get());
                got[i] = s.trust;
            }
        });
    }
    for (auto& t : ts) t.join();
    if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(file);
    EXPECT_EQ(ok.load(), kThreads * 20);
    for (const auto& t : got) EXPECT_EQ(t, got[0]);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->file_certificates(), 1u);
}
