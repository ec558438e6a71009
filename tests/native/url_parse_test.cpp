// Our own inputs for each of the parser's error texts, and the URL
// operations that the clients build on: base URLs, the trailing-slash rule,
// joins and query pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/url/url.hpp"

namespace {

using common::url::ParseError;
using common::url::Url;

struct ErrorCase {
    const char* input;
    const char* text;
};

// Every failure of an absolute URL maps to one of eight texts.
const ErrorCase kErrorCases[] = {
    {"http://", "empty host"},
    {"https://", "empty host"},
    {"http://user@/x", "empty host"},
    {"http://:80/", "empty host"},
    {"http://%C2%AD/", "empty host"},  // the host maps to nothing
    {"https://\xEF\xBF\xBD/", "invalid international domain name"},
    {"http://%ef%bf%bd.com/", "invalid international domain name"},
    {"http://a\xE2\x80\x8D" "b.example/", "invalid international domain name"},  // joiner out of context
    {"http://\xD7\x90" "a.example/", "invalid international domain name"},        // bidi rule
    {"http://\xFF.example/", "invalid international domain name"},               // not UTF-8
    {"http://example.com:65536/", "invalid port number"},
    {"http://example.com:99999999999999999999/", "invalid port number"},
    {"http://example.com:8a/", "invalid port number"},
    {"http://example.com:-1/", "invalid port number"},
    {"foo://example.com:x/", "invalid port number"},
    {"http://256.0.0.1/", "invalid IPv4 address"},
    {"http://1.2.3.4.5/", "invalid IPv4 address"},
    {"http://0x100000000/", "invalid IPv4 address"},
    {"http://foo.09/", "invalid IPv4 address"},
    {"http://[::1/", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
    {"http://[::g]/", "invalid IPv6 address"},
    {"http://[1::2::3]/", "invalid IPv6 address"},
    {"foo://[x]/", "invalid IPv6 address"},
    {"http://exa mple.com/", "invalid domain character"},
    {"http://a<b/", "invalid domain character"},
    {"http://a%25b/", "invalid domain character"},
    {"http://a%00b/", "invalid domain character"},
    {"sc://a^b/", "invalid domain character"},
    {"foo://a b/", "invalid domain character"},
    {"", "relative URL without a base"},
    {"localhost", "relative URL without a base"},
    {"example.com/api", "relative URL without a base"},
    {"/api/2.1/unity-catalog", "relative URL without a base"},
    {"127.0.0.1:8080", "relative URL without a base"},
    {"  ", "relative URL without a base"},
};

TEST(UrlErrors, EachFailureHasItsText) {
    for (const auto& c : kErrorCases) {
        auto url = Url::parse(c.input);
        // An input that parses by mistake is reported with its serialization, which shows how it
        // was read, and the loop goes on to the next row.
        if (url) {
            ADD_FAILURE() << c.input << " parsed as " << url->href();
            continue;
        }
        EXPECT_EQ(common::url::error_text(url.error()), c.text) << c.input;
    }
}

TEST(UrlErrors, LengthLimit) {
    // The real limit is 4 GiB; a small one shows both checks: the input's
    // length and the length of the serialization it grows into.
    using common::url::detail::parse_with_limit;
    auto long_input = parse_with_limit("http://x/abcdefghij", nullptr, 16);
    ASSERT_FALSE(long_input);
    EXPECT_EQ(common::url::error_text(long_input.error()), "URLs more than 4 GB are not supported");
    // Each control byte grows into three characters, such as %01, so 9 + 3 + 1 becomes 9 + 9 + 1.
    // The input itself is within 16, which leaves only the check on the output to refuse it.
    auto grows = parse_with_limit("http://x/\x01\x01\x01" "a", nullptr, 16);  // 13 bytes; 19 once encoded
    ASSERT_FALSE(grows);
    EXPECT_EQ(grows.error(), ParseError::Overflow);
    EXPECT_TRUE(parse_with_limit("http://x/", nullptr, 16));
}

// A mailto URL has an opaque path: there are no segments that a relative path could replace or
// extend, so both join and join_path fail.
TEST(UrlErrors, RelativeAgainstOpaqueBase) {
    auto base = Url::parse("mailto:someone@example.com");
    ASSERT_TRUE(base);
    auto joined = base->join("catalogs");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), ParseError::RelativeUrlWithCannotBeABaseBase);
    EXPECT_EQ(common::url::error_text(joined.error()), "relative URL with a cannot-be-a-base base");
    auto fragment_only = base->join("#top");  // the one relative form an opaque base takes
    ASSERT_TRUE(fragment_only);
    EXPECT_EQ(fragment_only->href(), "mailto:someone@example.com#top");
    EXPECT_FALSE(base->join_path("catalogs"));
}

struct BaseCase {
    const char* input;
    const char* stored;  // after the trailing-slash rule
};

// Client base URLs: normalised by the parser, then given a final "/".
const BaseCase kBaseCases[] = {
    {"http://localhost:8080/api/2.1/unity-catalog", "http://localhost:8080/api/2.1/unity-catalog/"},
    {"http://localhost:8080/api/2.1/unity-catalog/", "http://localhost:8080/api/2.1/unity-catalog/"},
    {"https://example.com", "https://example.com/"},
    {"HTTPS://Example.COM:443/API", "https://example.com/API/"},
    {"http://h/a//", "http://h/a//"},
    {"http://h/a/b?q=1#frag", "http://h/a/b/?q=1#frag"},
    {"http://h/a b", "http://h/a%20b/"},
    {"ftp://files.example/pub", "ftp://files.example/pub/"},
    {"foo://host", "foo://host/"},
    {"foo:/path", "foo:/path/"},
    {"mailto:x@example.com", "mailto:x@example.com"},  // an opaque path takes no "/"
    {"http://[::1]:9000/v", "http://[::1]:9000/v/"},
    {"http://user:pa ss@h/x", "http://user:pa%20ss@h/x/"},
};

TEST(UrlBase, TrailingSlashRule) {
    for (const auto& c : kBaseCases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        // The rule edits the Url in place and the loop applies it twice, so code that receives a
        // base URL may apply it again without a second slash appearing.
        common::url::ensure_trailing_slash(*url);
        EXPECT_EQ(url->href(), c.stored) << c.input;
        // Applying the rule again changes nothing.
        common::url::ensure_trailing_slash(*url);
        EXPECT_EQ(url->href(), c.stored) << c.input;
    }
}

// The setter takes a path and nothing else, so "?" and "#" in its argument are encoded as %3F and
// %23 and cannot start a query or fragment. User info, port, query and fragment stay as they were.
TEST(UrlBase, PathSetterKeepsTheRest) {
    auto url = Url::parse("https://u:p@h:8443/a?q=1#f");
    ASSERT_TRUE(url);
    // %2e%2E counts as ".." in spite of the escapes and mixed case, so "/x y/%2e%2E/z?#" loses its
    // first two segments and leaves "/z%3F%23".
    url->set_path("/x y/%2e%2E/z?#");
    EXPECT_EQ(url->href(), "https://u:p@h:8443/z%3F%23?q=1#f");  // ".." takes "x y" away
    // A path given without a leading slash gets one.
    url->set_path("x y/");
    EXPECT_EQ(url->href(), "https://u:p@h:8443/x%20y/?q=1#f");
    // An empty path becomes "/", since an https URL cannot have an empty one.
    url->set_path("");
    EXPECT_EQ(url->href(), "https://u:p@h:8443/?q=1#f");
}

// A base, a relative reference and the expected result. In "catalogs/c1:refresh" the colon comes
// after a slash, so it cannot end a scheme; "c1:refresh" alone would be read as an absolute URL
// with the scheme "c1". A reference that starts with "//" keeps only the base's scheme.
struct JoinCase {
    const char* base;
    const char* relative;
    const char* href;
};

// Relative resolution as the request paths use it.
const JoinCase kJoinCases[] = {
    {"http://h/api/2.1/unity-catalog/", "catalogs", "http://h/api/2.1/unity-catalog/catalogs"},
    {"http://h/api/2.1/unity-catalog/", "catalogs/c1:refresh", "http://h/api/2.1/unity-catalog/catalogs/c1:refresh"},
    {"http://h/api", "catalogs", "http://h/catalogs"},  // without the final "/" the last segment goes
    {"http://h/api/?x=1#f", "v1/workflows", "http://h/api/v1/workflows"},  // base query and fragment go
    {"http://h/", "v1/", "http://h/v1/"},
    {"http://h/api/", "a/../b", "http://h/api/b"},
    {"http://h/api/", "x?y#z", "http://h/api/x?y#z"},
    {"http://h/api/", "//other/x", "http://other/x"},
    {"foo://h/api/", "v1/x", "foo://h/api/v1/x"},
};

TEST(UrlJoin, RelativeResolution) {
    for (const auto& c : kJoinCases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        auto joined = base->join(c.relative);
        ASSERT_TRUE(joined) << c.base << " + " << c.relative;
        EXPECT_EQ(joined->href(), c.href) << c.base << " + " << c.relative;
    }
}

TEST(UrlJoin, JoinPathMatchesResolutionForOrdinaryPaths) {
    const char* bases[] = {"http://h/api/2.1/unity-catalog/", "http://h/", "https://h:8443/x/y/?q#f",
                           "foo://h/p/", "http://h/api"};
    const char* paths[] = {"catalogs", "tables/main.default.t1", "models/m/versions/3", "v1/workflows/abc/cancel",
                           "entity-tag-assignments/tables/a.b.c/tags/k", "schemas/", "v1//workflows/abc"};
    for (const char* b : bases) {
        auto base = Url::parse(b);
        ASSERT_TRUE(base);
        for (const char* p : paths) {
            auto resolved = base->join(p);
            auto joined = base->join_path(p);
            // Both results are checked before either is dereferenced, and a failure names the base
            // and path of the pair.
            ASSERT_TRUE(resolved && joined) << b << " + " << p;
            EXPECT_EQ(joined->href(), resolved->href()) << b << " + " << p;
        }
    }
}

// join_path takes its argument as literal segments. A name that was escaped to %2E%2E therefore
// stays one segment below the endpoint.
TEST(UrlJoin, JoinPathKeepsEncodedDotSegments) {
    auto base = Url::parse("http://h/api/");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->join_path("tables/%2E%2E")->href(), "http://h/api/tables/%2E%2E");
    EXPECT_EQ(base->join_path("tables/%2E")->href(), "http://h/api/tables/%2E");
    // Resolution would have climbed out of the endpoint.
    EXPECT_EQ(base->join("tables/%2E%2E")->href(), "http://h/api/");
    // Stray characters are still encoded as a path carries them.
    EXPECT_EQ(base->join_path("a b?#")->href(), "http://h/api/a%20b%3F%23");
}

// Query pairs use form encoding, which differs from path encoding: a space becomes "+" and not
// %20, and "~" is escaped while "*", "-", "." and "_" stay. An empty value keeps its "=", as in
// "schema_name=".
TEST(UrlQuery, PairsAreFormEncodedInOrder) {
    auto url = Url::parse("http://h/api/tables");
    ASSERT_TRUE(url);
    // The first pair brings the "?" and each later one an "&", so the order of the calls is the
    // order in the URL.
    url->append_query_pair("catalog_name", "c");
    url->append_query_pair("schema_name", "");
    url->append_query_pair("max_results", "-5");
    url->append_query_pair("page_token", "a b&c=d/é*-._~");
    EXPECT_EQ(url->href(),
              "http://h/api/tables?catalog_name=c&schema_name=&max_results=-5&page_token=a+b%26c%3Dd%2F%C3%A9*-._%7E");
    EXPECT_EQ(*url->query(), "catalog_name=c&schema_name=&max_results=-5&page_token=a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

TEST(UrlQuery, NoPairNoQuestionMark) {
    auto url = Url::parse("http://h/api/recipients");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "http://h/api/recipients");
    // An absent query is not the same as an empty one: here query() holds no value, and the text
    // ends without a "?".
    EXPECT_FALSE(url->query().has_value());
}

TEST(UrlQuery, AppendsToAnExistingQuery) {
    auto with_query = Url::parse("http://h/x?a=1");
    with_query->append_query_pair("b", "2");
    EXPECT_EQ(with_query->href(), "http://h/x?a=1&b=2");
    // The query is present but empty, so the first pair follows the "?" directly, without an "&".
    auto empty_query = Url::parse("http://h/x?");
    empty_query->append_query_pair("b", "2");
    EXPECT_EQ(empty_query->href(), "http://h/x?b=2");
    // The pair goes in before the fragment, not at the end of the text.
    auto with_fragment = Url::parse("http://h/x#f");
    with_fragment->append_query_pair("b", "2");
    EXPECT_EQ(with_fragment->href(), "http://h/x?b=2#f");
}

TEST(UrlComponents, AccessorsFollowTheSerialization) {
    auto url = Url::parse("HTTP://User:Pw@[::FFFF:1.2.3.4]:8080/a/./b/../c?q=%zz#frag ment");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "http://User:Pw@[::ffff:102:304]:8080/a/c?q=%zz#frag%20ment");
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username(), "User");
    EXPECT_EQ(url->password(), "Pw");
    // An IPv6 host is returned with its brackets, as it stands in the URL.
    EXPECT_EQ(*url->host(), "[::ffff:102:304]");
    EXPECT_EQ(url->host_kind(), common::url::HostKind::Ipv6);
    EXPECT_EQ(*url->port(), 8080);
    EXPECT_EQ(url->path(), "/a/c");
    // The query and the fragment come back without their "?" and "#", still encoded.
    EXPECT_EQ(*url->query(), "q=%zz");
    EXPECT_EQ(*url->fragment(), "frag%20ment");

    // No slash follows the colon, so the rest is an opaque path and there is no host at all.
    auto opaque = Url::parse("uc:Volumes/a");
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_FALSE(opaque->host().has_value());
    EXPECT_EQ(opaque->path(), "Volumes/a");

    auto file = Url::parse("file:///tmp/x");
    ASSERT_TRUE(file);
    // A file URL does have a host, but an empty one, so the optional holds "". Code that tests
    // only for presence will not tell it from a real host; host_kind does.
    EXPECT_EQ(*file->host(), "");
    EXPECT_EQ(file->host_kind(), common::url::HostKind::Empty);
    // In a short IPv4 form the last number fills the remaining bytes, so 127.1 is 127.0.0.1.
    EXPECT_EQ(Url::parse("http://127.1/")->host_kind(), common::url::HostKind::Ipv4);
    EXPECT_EQ(*Url::parse("http://127.1/")->host(), "127.0.0.1");
    // Port 80 is the default for http and is dropped, so a caller that needs a number must supply
    // the scheme's default itself.
    EXPECT_FALSE(Url::parse("http://h:80/")->port().has_value());
}

TEST(UrlDomainToAscii, StandardOptions) {
    using common::url::domain_to_ascii;
    EXPECT_EQ(*domain_to_ascii("ExAmPlE.CoM"), "example.com");
    // Nontransitional processing keeps "ß" as its own letter and encodes it, where transitional
    // processing would turn it into "ss".
    EXPECT_EQ(*domain_to_ascii("faß.de"), "xn--fa-hia.de");  // nontransitional
    EXPECT_EQ(*domain_to_ascii("-x.ab--c.ß"), "-x.ab--c.xn--zca");  // hyphens unchecked
    EXPECT_EQ(*domain_to_ascii("xn--a"), "xn--a");  // ASCII is only lower-cased
    // "xn--a" is not valid Punycode. One non-ASCII label sends the whole domain through the full
    // processing, which decodes that label and fails, while the pure ASCII input above is not
    // decoded.
    EXPECT_EQ(domain_to_ascii("xn--a.ß").error(), ParseError::IdnaError);
    // The check for forbidden characters also covers pure ASCII input.
    EXPECT_EQ(domain_to_ascii("a b").error(), ParseError::InvalidDomainCharacter);
}

}  // namespace
