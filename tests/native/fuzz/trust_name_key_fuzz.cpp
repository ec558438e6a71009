// The trust store's keys against OpenSSL's own name comparison: names that
// X509_NAME_cmp takes as equal always share a key, and the key read from a
// certificate's DER (its subject parsed alone) is the key of the subject
// OpenSSL parses from the whole certificate. Names come from the input as
// raw DER, or built entry by entry and then respelt in ways the comparison
// folds (ASCII case, spaces, string types, the order inside a multi-valued
// RDN, constructed strings); certificates as raw DER, or a fixed one with the
// input as its subject. A key that differs, or a certificate OpenSSL reads
// whose key cannot be read, is a finding.
#include "http/trust_store.hpp"

#include "der.hpp"
#include "fuzz_input.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using dezudad_http::detail::name_key;
using dezudad_http::detail::subject_key;

namespace {

using In = fuzz::Input;
using der::children;
using der::read_tlv;
using der::tlv;
using der::Tlv;

std::string der_of(const X509_NAME* n) {
    unsigned char* p = nullptr;
    int len = i2d_X509_NAME(n, &p);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(len));
    OPENSSL_free(p);
    return out;
}

X509_NAME* name_of(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
}

// `name` (a Name's DER) with each multi-valued RDN's parts in reverse order
// and, where `split` says, UTF8String values as constructed strings.
std::string respell(std::string_view name, bool reverse, bool split) {
    auto top = read_tlv(name);
    if (!top) return std::string(name);
    std::string rdns;
    for (std::string_view set : children(top->content)) {
        auto s = read_tlv(set);
        std::vector<std::string_view> atvs = children(s->content);
        std::string parts;
        for (std::size_t i = 0; i < atvs.size(); ++i) {
            std::string_view atv = atvs[reverse ? atvs.size() - 1 - i : i];
            auto a = read_tlv(atv);
            std::vector<std::string_view> f = children(a->content);
            if (split && f.size() == 2 && static_cast<unsigned char>(f[1][0]) == 0x0c) {
                auto v = read_tlv(f[1]);
                std::string_view c = v->content;
                std::string pieces = tlv(0x0c, c.substr(0, c.size() / 2)) + tlv(0x0c, c.substr(c.size() / 2));
                parts += tlv(0x30, std::string(f[0]) + tlv(0x2c, pieces));
            } else {
                parts += std::string(atv);
            }
        }
        rdns += tlv(0x31, parts);
    }
    return tlv(0x30, rdns);
}

const int kNids[] = {NID_countryName, NID_organizationName, NID_organizationalUnitName, NID_commonName,
                     NID_pkcs9_emailAddress, NID_domainComponent, NID_serialNumber, NID_localityName};
const int kTypes[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING, V_ASN1_IA5STRING,
                      V_ASN1_BMPSTRING, V_ASN1_UNIVERSALSTRING, V_ASN1_VISIBLESTRING, V_ASN1_NUMERICSTRING,
                      V_ASN1_OCTET_STRING};

// A value as `type` spells it: one byte a character, two (BMPString) or
// four (UniversalString).
std::string widen(std::string_view ascii, int type) {
    std::size_t w = type == V_ASN1_BMPSTRING ? 2 : type == V_ASN1_UNIVERSALSTRING ? 4 : 1;
    std::string out;
    for (char c : ascii) {
        out.append(w - 1, '\0');
        out += c;
    }
    return out;
}

// A value respelt as the comparison folds it: ASCII case flipped, spaces
// added at the ends and doubled inside, as `how` says.
std::string fold(std::string_view v, std::uint8_t how) {
    std::string out;
    if (how & 1) out += "  ";
    for (char c : v) {
        if ((how & 2) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if ((how & 2) && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        out += c;
        if ((how & 4) && c == ' ') out += ' ';
    }
    if (how & 8) out += " ";
    return out;
}

// Two names from the input: one of entries read from it, and the same
// entries respelt (the fold above, another string type).
void built_names(In& in, X509_NAME* a, X509_NAME* b) {
    int n = in.byte() % 6 + 1;
    for (int i = 0; i < n; ++i) {
        int nid = kNids[in.byte() % std::size(kNids)];
        int type_a = kTypes[in.byte() % std::size(kTypes)];
        int type_b = kTypes[in.byte() % std::size(kTypes)];
        std::uint8_t how = in.byte();
        int set = (i > 0 && (how & 0x10)) ? -1 : 0;  // joins the previous RDN
        std::string value(in.take(in.byte() % 12));
        std::string va = widen(value, type_a), vb = widen(fold(value, how), type_b);
        X509_NAME_add_entry_by_NID(a, nid, type_a, reinterpret_cast<const unsigned char*>(va.data()),
                                   static_cast<int>(va.size()), -1, set);
        X509_NAME_add_entry_by_NID(b, nid, type_b, reinterpret_cast<const unsigned char*>(vb.data()),
                                   static_cast<int>(vb.size()), -1, set);
    }
}

void check_pair(const X509_NAME* a, const X509_NAME* b) {
    if (X509_NAME_cmp(a, b) == 0 && name_key(a) != name_key(b)) std::abort();
}

// A certificate to put subjects in (its signature is never checked).
const std::string& template_cert() {
    static const std::string der = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
        X509_set_subject_name(x, n);
        X509_set_issuer_name(x, n);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        unsigned char* p = nullptr;
        int len = i2d_X509(x, &p);
        std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(len));
        OPENSSL_free(p);
        X509_NAME_free(n);
        X509_free(x);
        EVP_PKEY_free(key);
        return out;
    }();
    return der;
}

// The template with `subject` (any bytes) as its subject.
std::string with_subject(std::string_view subject) {
    auto cert = read_tlv(template_cert());
    std::vector<std::string_view> top = children(cert->content);
    auto tbs = read_tlv(top[0]);
    std::vector<std::string_view> f = children(tbs->content);
    std::string fields;
    for (std::size_t i = 0; i < f.size(); ++i) fields += i == 5 ? std::string(subject) : std::string(f[i]);
    return tlv(0x30, tlv(0x30, fields) + std::string(top[1]) + std::string(top[2]));
}

// `der` as a certificate: when OpenSSL reads one there, its key is readable
// and is the key of the subject OpenSSL parsed.
void check_certificate(std::string_view der) {
    std::optional<std::uint32_t> key = subject_key(der);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x) {
        int ok = 0;
        X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, &ok);
        if (ok && (!key || *key != name_key(X509_get_subject_name(x)))) std::abort();
        X509_free(x);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    In in{std::string_view(reinterpret_cast<const char*>(data), size)};
    switch (in.byte() % 4) {
        case 0: {  // two names as raw DER
            std::size_t cut = in.byte();
            std::string_view da = in.take(cut), db = in.rest;
            X509_NAME* a = name_of(da);
            X509_NAME* b = name_of(db);
            if (a && b) check_pair(a, b);
            X509_NAME_free(a);
            X509_NAME_free(b);
            check_certificate(with_subject(da));
            break;
        }
        case 1: {  // a name and its respelling
            std::uint8_t how = in.byte();
            X509_NAME* a = X509_NAME_new();
            X509_NAME* b = X509_NAME_new();
            built_names(in, a, b);
            check_pair(a, b);
            std::string da = der_of(a);
            std::string db = respell(der_of(b), how & 1, how & 2);
            if (X509_NAME* b2 = name_of(db)) {
                check_pair(a, b2);
                X509_NAME_free(b2);
            }
            check_certificate(with_subject(da));
            check_certificate(with_subject(db));
            X509_NAME_free(a);
            X509_NAME_free(b);
            break;
        }
        case 2:  // a whole certificate
            check_certificate(in.rest);
            break;
        default:  // the template with raw bytes as its subject
            check_certificate(with_subject(in.rest));
            break;
    }
    return 0;
}
