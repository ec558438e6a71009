// The certificates a client trusts: found by subject without parsing every
// one, and trusted exactly as a store holding all of them parsed would.
#include "http/client.hpp"
#include "http/trust_store.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A name of (field, ASN.1 string type, value) entries.
struct Attr {
    const char* field;
    int type;  // MBSTRING_ASC, V_ASN1_UTF8STRING, ...
    const char* value;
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
        X509_NAME_add_entry(n.get(), e, -1, 0);
        X509_NAME_ENTRY_free(e);
    }
    return n;
}

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

// A certificate of `subject` and `key`, naming `issuer` as its issuer and
// signed with `signer` (itself when both are null: a self-signed CA). A CA
// carries its key's identifier; a certificate issued under `issuer_cert`
// names that identifier as its issuer's.
X509Ptr make_cert(const X509_NAME* subject, EVP_PKEY* key, const X509_NAME* issuer, EVP_PKEY* signer, bool ca,
                  long serial, X509* issuer_cert = nullptr) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_set_subject_name(x.get(), subject);
    X509_set_issuer_name(x.get(), issuer ? issuer : subject);
    X509_set_pubkey(x.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert : x.get(), x.get(), nullptr, nullptr, 0);
    const auto add_ext = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    add_ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (ca) {
        add_ext(NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(NID_subject_key_identifier, "hash");
    }
    if (issuer_cert) add_ext(NID_authority_key_identifier, "keyid:always");
    EXPECT_GT(X509_sign(x.get(), signer ? signer : key, EVP_sha256()), 0);
    return x;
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

}  // namespace

// Names OpenSSL takes as equal share a key, whatever their string types,
// ASCII case and spacing; the key read from a certificate's DER is the one
// of its parsed subject.
TEST(HttpTrustStore, EqualNamesShareTheirKey) {
    struct Case {
        const char* what;
        NamePtr a, b;
    };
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
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(X509_NAME_cmp(c.a.get(), c.b.get()), 0) << "the case itself is wrong";
        EXPECT_EQ(name_key(c.a.get()), name_key(c.b.get()));
        KeyPtr k = new_key();
        X509Ptr cert = make_cert(c.b.get(), k.get(), nullptr, nullptr, true, 1);
        EXPECT_EQ(subject_key(der_of(cert.get())), name_key(c.a.get()));
    }
    EXPECT_NE(name_key(make_name({{"CN", MBSTRING_ASC, "Root CA 1"}}).get()),
              name_key(make_name({{"CN", MBSTRING_ASC, "Root CA 2"}}).get()));
    EXPECT_EQ(subject_key("\x30\x03\x02\x01\x01"), std::nullopt);
    EXPECT_EQ(subject_key(""), std::nullopt);
}

// Every built-in root is found by its own subject: read without parsing, the
// key agrees with OpenSSL's parse of it, and a store made of the built-in
// roots alone trusts each of them.
TEST(HttpTrustStore, EveryBuiltInRootIsFound) {
    std::vector<std::string> roots = split_der(builtin_roots_der, builtin_roots_der_size);
    ASSERT_EQ(roots.size(), builtin_roots_count);
    ASSERT_GT(roots.size(), 50u);
    auto trust = TrustStore::make("", std::nullopt);
    for (const std::string& der : roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(x);
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(x.get()), name, sizeof name);
        SCOPED_TRACE(name);
        EXPECT_EQ(subject_key(der), name_key(X509_get_subject_name(x.get())));
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, trust->store(), x.get(), nullptr);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
        EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        X509_STORE_CTX_free(ctx);
    }
}

// Chains through the store: issuers found across spellings of one name, all
// roots of one name tried, a root of a merely similar name never taken, the
// directory asked when the file has no root of the name.
TEST(HttpTrustStore, ChainsVerifyAsWithEveryCertificateParsed) {
    NamePtr root_name = make_name({{"O", MBSTRING_ASC, "Trust Test"}, {"CN", MBSTRING_ASC, "Test Root CA"}});
    NamePtr root_name_utf8 =
        make_name({{"O", V_ASN1_UTF8STRING, "trust test"}, {"CN", V_ASN1_UTF8STRING, "test  root ca"}});
    // Differs from root_name only in punctuation: the same key, another name.
    NamePtr similar_name = make_name({{"O", MBSTRING_ASC, "Trust-Test"}, {"CN", MBSTRING_ASC, "Test Root CA"}});
    ASSERT_EQ(name_key(root_name.get()), name_key(similar_name.get()));
    ASSERT_NE(X509_NAME_cmp(root_name.get(), similar_name.get()), 0);
    NamePtr leaf_name = make_name({{"CN", MBSTRING_ASC, "leaf.test"}});

    KeyPtr root_key = new_key(), renewed_key = new_key(), similar_key = new_key(), leaf_key = new_key();
    X509Ptr root = make_cert(root_name.get(), root_key.get(), nullptr, nullptr, true, 10);
    X509Ptr renewed = make_cert(root_name.get(), renewed_key.get(), nullptr, nullptr, true, 11);
    X509Ptr similar = make_cert(similar_name.get(), similar_key.get(), nullptr, nullptr, true, 12);
    // Leaves under each root; one names its issuer in another spelling.
    X509Ptr leaf = make_cert(leaf_name.get(), leaf_key.get(), root_name.get(), root_key.get(), false, 20, root.get());
    X509Ptr leaf_utf8 =
        make_cert(leaf_name.get(), leaf_key.get(), root_name_utf8.get(), root_key.get(), false, 21, root.get());
    X509Ptr leaf_renewed =
        make_cert(leaf_name.get(), leaf_key.get(), root_name.get(), renewed_key.get(), false, 22, renewed.get());
    X509Ptr leaf_similar =
        make_cert(leaf_name.get(), leaf_key.get(), similar_name.get(), similar_key.get(), false, 23, similar.get());

    // A directory holding only the root, under OpenSSL's hashed name.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("trust-store-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08lx.0", X509_NAME_hash_ex(root_name.get(), nullptr, nullptr, nullptr));
        std::ofstream(dir / hash) << pem_of(root.get());
    }

    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string> dir;
        X509* leaf;
        bool trusted;
    };
    std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"
                       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    Case cases[] = {
        {"its root in the file", pem_of(root.get()), std::nullopt, leaf.get(), true},
        {"no root", "", std::nullopt, leaf.get(), false},
        {"a file of other blocks, then the root", junk + pem_of(root.get()), std::nullopt, leaf.get(), true},
        {"the issuer named in another spelling", pem_of(root.get()), std::nullopt, leaf_utf8.get(), true},
        {"the second of two roots of one name", pem_of(root.get()) + pem_of(renewed.get()), std::nullopt,
         leaf_renewed.get(), true},
        {"the first of two roots of one name", pem_of(renewed.get()) + pem_of(root.get()), std::nullopt,
         leaf.get(), true},
        {"only a root of a similar name", pem_of(similar.get()), std::nullopt, leaf.get(), false},
        {"a root of a similar name beside the right one", pem_of(similar.get()) + pem_of(root.get()),
         std::nullopt, leaf_similar.get(), true},
        {"its root in the directory, a similar one in the file", pem_of(similar.get()), dir.string(), leaf.get(),
         true},
        {"its root in the directory only", "", dir.string(), leaf_utf8.get(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto trust = TrustStore::make(c.file, c.dir);
        int error = 0;
        EXPECT_EQ(verifies(*trust, c.leaf, &error), c.trusted) << X509_verify_cert_error_string(error);
        // A second chain on the same store: the root is found in the store's cache now.
        EXPECT_EQ(verifies(*trust, c.leaf), c.trusted);
    }
    std::filesystem::remove_all(dir);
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
