// The URL Standard's own conformance data, run against our parser:
// urltestdata.json (every component, or failure), the pathname setter cases
// of setters_tests.json, and toascii.json (domain-to-ASCII through a host).
// The files live in tests/testdata/url/ (SDK_TESTDATA_DIR is tests/testdata).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <unicode/uvernum.h>

#include "common/url/url.hpp"

namespace {

using common::url::Url;
using nlohmann::json;

json load(const std::string& name) {
    std::ifstream in(std::string(SDK_TESTDATA_DIR) + "/url/" + name);
    EXPECT_TRUE(in.good()) << "missing conformance file " << name;
    if (!in.good()) return json::array();
    return json::parse(in);
}

// The WHATWG URL API's getters, written over our components.
std::string protocol(const Url& u) { return u.scheme() + ":"; }
std::string hostname(const Url& u) { return std::string(u.host().value_or("")); }
std::string port(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string host(const Url& u) {
    if (!u.host()) return "";
    return u.port() ? hostname(u) + ":" + port(u) : hostname(u);
}
std::string search(const Url& u) {
    return (u.query() && !u.query()->empty()) ? "?" + *u.query() : "";
}
std::string hash(const Url& u) {
    return (u.fragment() && !u.fragment()->empty()) ? "#" + *u.fragment() : "";
}
std::string origin(const Url& u) {
    const std::string& s = u.scheme();
    if (s == "blob") {
        auto inner = Url::parse(u.path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return origin(*inner);
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") return s + "://" + host(u);
    return "null";
}

void expect_components(const Url& u, const json& t, const std::string& label) {
    EXPECT_EQ(u.href(), t["href"].get<std::string>()) << label;
    EXPECT_EQ(protocol(u), t["protocol"].get<std::string>()) << label;
    EXPECT_EQ(u.username(), t["username"].get<std::string>()) << label;
    EXPECT_EQ(u.password(), t["password"].get<std::string>()) << label;
    EXPECT_EQ(host(u), t["host"].get<std::string>()) << label;
    EXPECT_EQ(hostname(u), t["hostname"].get<std::string>()) << label;
    EXPECT_EQ(port(u), t["port"].get<std::string>()) << label;
    EXPECT_EQ(u.path(), t["pathname"].get<std::string>()) << label;
    EXPECT_EQ(search(u), t["search"].get<std::string>()) << label;
    EXPECT_EQ(hash(u), t["hash"].get<std::string>()) << label;
    if (t.contains("origin")) {
        EXPECT_EQ(origin(u), t["origin"].get<std::string>()) << label;
    }
    // "searchParams" is the URLSearchParams view (form-urlencoded parsing of
    // the query), which this project does not build; it is not checked.
}

TEST(UrlConformance, UrlTestData) {
    json data = load("urltestdata.json");
    int cases = 0;
    for (const json& t : data) {
        if (!t.is_object()) continue;  // comments
        ++cases;
        const std::string input = t["input"].get<std::string>();
        std::string label = "input: " + json(input).dump();
        common::url::ParseResult parsed = Url::parse("");
        if (t["base"].is_null()) {
            parsed = Url::parse(input);
        } else {
            const std::string base_text = t["base"].get<std::string>();
            label += " base: " + json(base_text).dump();
            auto base = Url::parse(base_text);
            ASSERT_TRUE(base) << "base does not parse: " << label;
            parsed = Url::parse(input, *base);
        }
        // "relativeTo" only notes which kind of base would make a failing input
        // parse; the data names no such base, so only the failure is checked.
        if (t.value("failure", false)) {
            EXPECT_FALSE(parsed) << "parsed but must fail: " << label << " -> "
                                 << (parsed ? parsed->href() : "");
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << "fails with \"" << common::url::error_text(parsed.error()) << "\" but must parse: "
                          << label;
            continue;
        }
        expect_components(*parsed, t, label);
        // The serialization parses back to itself.
        auto again = Url::parse(parsed->href());
        ASSERT_TRUE(again) << label;
        EXPECT_EQ(again->href(), parsed->href()) << label;
    }
    EXPECT_GT(cases, 800);
}

TEST(UrlConformance, PathnameSetter) {
    json data = load("setters_tests.json");
    int cases = 0;
    for (const json& t : data["pathname"]) {
        ++cases;
        const std::string href = t["href"].get<std::string>();
        const std::string value = t["new_value"].get<std::string>();
        std::string label = "href: " + json(href).dump() + " new_value: " + json(value).dump();
        auto url = Url::parse(href);
        ASSERT_TRUE(url) << label;
        url->set_path(value);
        const json& expected = t["expected"];
        if (expected.contains("href")) {
            EXPECT_EQ(url->href(), expected["href"].get<std::string>()) << label;
        }
        if (expected.contains("pathname")) {
            EXPECT_EQ(url->path(), expected["pathname"].get<std::string>()) << label;
        }
        if (expected.contains("search")) {
            EXPECT_EQ(search(*url), expected["search"].get<std::string>()) << label;
        }
        if (expected.contains("hash")) {
            EXPECT_EQ(hash(*url), expected["hash"].get<std::string>()) << label;
        }
    }
    EXPECT_GT(cases, 20);
}

// Skipped group: hosts holding a code point whose UTS #46 mapping changed in
// Unicode 15.1 or 16.0 (U+1E9E now maps to U+00DF; U+04C0, U+2183 and the
// compatibility ideograph U+2F868 became mapped; U+180E and U+206A..U+206F
// became ignored). Debian 12 ships ICU 72, whose tables are Unicode 15.0's;
// an ICU of version 76 or later runs these cases too.
bool idna_mapping_changed_after_unicode_15(const std::string& utf8) {
    if (U_ICU_VERSION_MAJOR_NUM >= 76) return false;
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += len;
        if (cp == 0x1E9E || cp == 0x04C0 || cp == 0x2183 || cp == 0x2F868 || cp == 0x180E ||
            (cp >= 0x206A && cp <= 0x206F)) {
            return true;
        }
    }
    return false;
}

// Only the parser's road is exercised: the host and hostname setters, which
// the same data also drives in browsers, are not part of this project.
TEST(UrlConformance, ToAscii) {
    json data = load("toascii.json");
    int cases = 0;
    int skipped = 0;
    for (const json& t : data) {
        if (!t.is_object()) continue;
        ++cases;
        const std::string input = t["input"].get<std::string>();
        if (idna_mapping_changed_after_unicode_15(input)) {
            ++skipped;
            continue;
        }
        std::string label = "input: " + json(input).dump();
        auto url = Url::parse("https://" + input + "/x");
        if (t["output"].is_null()) {
            EXPECT_FALSE(url) << "must fail: " << label << " -> " << (url ? url->href() : "");
            continue;
        }
        const std::string output = t["output"].get<std::string>();
        if (!url) {
            ADD_FAILURE() << "fails with \"" << common::url::error_text(url.error()) << "\": " << label;
            continue;
        }
        EXPECT_EQ(host(*url), output) << label;
        EXPECT_EQ(hostname(*url), output) << label;
        EXPECT_EQ(url->path(), "/x") << label;
        EXPECT_EQ(url->href(), "https://" + output + "/x") << label;
    }
    EXPECT_GT(cases, 50);
    if (skipped > 0) {
        std::printf("toascii.json: %d cases need IDNA tables newer than ICU %s's (skipped)\n", skipped,
                    U_ICU_VERSION);
    }
}

}  // namespace
