// Percent-encoding: the form serializer of query pairs, and names inserted
// into request paths (one segment each; control-plane names keep "/").
#include <gtest/gtest.h>

#include <string>

#include "common/url/encode.hpp"
#include "common/url/url.hpp"

namespace {

using namespace common::url;

// Works byte by byte: the two characters of the non-ASCII case are two and three bytes in UTF-8
// and give five escapes. Of the ASCII punctuation, only * - . and _ pass unchanged.
TEST(FormUrlencode, ByteSerializer) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"abcXYZ019*-._", "abcXYZ019*-._"},
        {"a b", "a+b"},
        {"a&b=c", "a%26b%3Dc"},
        {"~!'()+,/:;?@[]#%", "%7E%21%27%28%29%2B%2C%2F%3A%3B%3F%40%5B%5D%23%25"},
        {"é†", "%C3%A9%E2%80%A0"},
        {"\t\n\x7F", "%09%0A%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

TEST(FormUrlencode, AgreesWithItsEncodeSet) {
    // The serializer is the form-urlencoded set, with space written as "+".
    for (int b = 0; b < 256; ++b) {
        // Built with a length, so byte 0 gives a string of one NUL; from a C string it would be
        // empty and that byte would go untested.
        std::string one(1, static_cast<char>(b));
        // Space is the one byte where the two differ.
        std::string expected = b == ' ' ? "+" : percent_encode(one, EncodeSet::FormUrlencoded);
        EXPECT_EQ(form_urlencode(one), expected) << b;
    }
}

// Hex digits count in either case. A percent sign without two hex digits after it stays as text,
// as in "100%" and "%4". "+" is not turned into a space, so this does not undo form_urlencode for
// text with spaces.
TEST(PercentDecode, OnlyWellFormedEscapes) {
    EXPECT_EQ(percent_decode("my%20cat"), "my cat");
    EXPECT_EQ(percent_decode("%e2%80%A0"), "\xE2\x80\xA0");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    // Decoding is a single pass: "%25" becomes "%", and the "25" after it is not joined to that
    // for a second round.
    EXPECT_EQ(percent_decode("%2525"), "%25");
}

// Names inserted into catalog paths: always exactly one segment.
TEST(PathSegment, EncodesOneSegment) {
    // Only a name that is exactly "." or ".." has its dots encoded, since those alone act as path
    // steps; "..." and ".hidden" stay readable. A percent sign is always encoded, so "%41" becomes
    // "%2541" and decodes to the name as given, not to "A".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"main.default.t1", "main.default.t1"},
        {"tbl_1-x~y", "tbl_1-x~y"},
        {"", ""},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"a?b#c", "a%3Fb%23c"},
        {"50%", "50%25"},
        {"%41", "%2541"},
        {"a b", "a%20b"},
        {"tab\there", "tab%09here"},
        {"nl\n", "nl%0A"},
        {"\x7F", "%7F"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\"<>`{}^", "%22%3C%3E%60%7B%7D%5E"},
        {"a:b@c;d=e&f+g,h$i!j'k(l)m*n|o[p]", "a:b@c;d=e&f+g,h$i!j'k(l)m*n|o[p]"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// Control-plane resource names are hierarchical: "/" stays a separator.
TEST(PathSegment, HierarchicalNames) {
    // Each part between slashes is encoded like a single segment, so ".." is caught in the middle
    // of a name too. Empty parts survive: "a//b/" keeps its double and its final slash.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"workflows/abc", "workflows/abc"},
        {"/workflows/abc", "/workflows/abc"},
        {"", ""},
        {"a//b/", "a//b/"},
        {"workflows/../environments/x", "workflows/%2E%2E/environments/x"},
        {"workflows/./x", "workflows/%2E/x"},
        {"w/a?b#c d", "w/a%3Fb%23c%20d"},
        {"w\\x", "w%5Cx"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_path_segments(c.in), c.out) << c.in;
}

// Values fill the placeholders from left to right, each encoded as one segment: "a.b/c" becomes
// "a.b%2Fc" and cannot add a path level.
TEST(PathTemplate, FillsEachPlaceholder) {
    EXPECT_EQ(fill_path_template("tables/{}", {"a.b.c"}), "tables/a.b.c");
    EXPECT_EQ(fill_path_template("entity-tag-assignments/{}/{}/tags/{}", {"tables", "a.b/c", "k?"}),
              "entity-tag-assignments/tables/a.b%2Fc/tags/k%3F");
    EXPECT_EQ(fill_path_template("models/{}/versions/{}", {"m", "3"}), "models/m/versions/3");
    // The value is judged by itself, so ".." is encoded even though ":refresh" follows it in the
    // same segment.
    EXPECT_EQ(fill_path_template("catalogs/{}:refresh", {".."}), "catalogs/%2E%2E:refresh");
    EXPECT_EQ(fill_path_template("schemas/{}", {""}), "schemas/");
    EXPECT_EQ(fill_path_template("catalogs", {}), "catalogs");
}

// One row for the request tests: tmpl has a single "{}" that takes the encoded name, and url is
// the complete href expected after joining to base.
struct RequestCase {
    const char* base;
    const char* tmpl;
    const char* name;
    const char* url;
};

// The whole road of a catalog request path: the base URL with its final
// "/", the filled template, the join. A hostile name stays inside its
// endpoint; an ordinary one gives the plain path.
const RequestCase kCatalogRequests[] = {
    {"http://h/api/2.1/unity-catalog", "tables/{}", "main.default.t1",
     "http://h/api/2.1/unity-catalog/tables/main.default.t1"},
    {"http://h/api/2.1/unity-catalog", "tables/{}", "..", "http://h/api/2.1/unity-catalog/tables/%2E%2E"},
    {"http://h/api/2.1/unity-catalog", "tables/{}", "../catalogs/c", "http://h/api/2.1/unity-catalog/tables/..%2Fcatalogs%2Fc"},
    {"http://h/api/2.1/unity-catalog", "tables/{}", "t?force=true", "http://h/api/2.1/unity-catalog/tables/t%3Fforce=true"},
    {"http://h/api/2.1/unity-catalog", "tables/{}", "t#x", "http://h/api/2.1/unity-catalog/tables/t%23x"},
    {"http://h/api/2.1/unity-catalog", "tables/{}", "t ", "http://h/api/2.1/unity-catalog/tables/t%20"},
    {"http://h/api/2.1/unity-catalog", "schemas/{}", "", "http://h/api/2.1/unity-catalog/schemas/"},
    {"http://h/api/?x=1#f", "volumes/{}", "v\xC3\xA9", "http://h/api/volumes/v%C3%A9"},
};

TEST(PathTemplate, CatalogRequestUrls) {
    for (const auto& c : kCatalogRequests) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        ensure_trailing_slash(*base);
        // The encoded dots have to survive the join. The URL Standard treats "%2E%2E" like "..",
        // so resolving "tables/%2E%2E" by its rules would lead back to ".../unity-catalog/".
        auto url = base->join_path(fill_path_template(c.tmpl, {c.name}));
        ASSERT_TRUE(url) << c.name;
        // The last row's base has a query and a fragment; neither reaches the request URL.
        EXPECT_EQ(url->href(), c.url) << c.name;
    }
}

// Slashes are kept as given, not merged: a name with a leading "/" gives "v1//workflows/abc", and
// an empty name before "/cancel" gives "v1//cancel".
const RequestCase kControlPlaneRequests[] = {
    {"http://h/api", "v1/{}", "workflows/abc", "http://h/api/v1/workflows/abc"},
    {"http://h/api/", "v1/{}", "workflows/abc", "http://h/api/v1/workflows/abc"},
    {"http://h", "v1/{}", "workflows/abc", "http://h/v1/workflows/abc"},
    {"http://h/api", "v1/{}", "/workflows/abc", "http://h/api/v1//workflows/abc"},
    {"http://h/api", "v1/{}/cancel", "workflows/a?b", "http://h/api/v1/workflows/a%3Fb/cancel"},
    {"http://h/api", "v1/{}/cancel", "", "http://h/api/v1//cancel"},
    {"http://h/api", "v1/{}", "", "http://h/api/v1/"},
    {"http://h/api?q#f", "v1/{}", "workflows/../../x", "http://h/api/v1/workflows/%2E%2E/%2E%2E/x"},
};

TEST(PathTemplate, ControlPlaneRequestUrls) {
    for (const auto& c : kControlPlaneRequests) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        ensure_trailing_slash(*base);
        std::string path = c.tmpl;
        // fill_path_template would not do here, as it encodes "/" and would turn "workflows/abc"
        // into "workflows%2Fabc". The 2 is the length of "{}", which each template in the table
        // contains, so find succeeds.
        path.replace(path.find("{}"), 2, encode_path_segments(c.name));
        auto url = base->join_path(path);
        ASSERT_TRUE(url) << c.name;
        EXPECT_EQ(url->href(), c.url) << c.name;
    }
}

// Pairs appear in the order they are appended, the first introduced by "?" and the rest by "&".
TEST(PathTemplate, ListingQueries) {
    auto base = Url::parse("http://h/api/2.1/unity-catalog/");
    ASSERT_TRUE(base);
    auto url = base->join_path("models");
    url->append_query_pair("catalog_name", "c");
    url->append_query_pair("schema_name", "s");
    url->append_query_pair("max_results", "5");
    url->append_query_pair("page_token", "t");
    url->append_query_pair("include_browse", "true");
    EXPECT_EQ(url->href(),
              "http://h/api/2.1/unity-catalog/models?catalog_name=c&schema_name=s&max_results=5&page_token=t&"
              "include_browse=true");
    // Joined from the same base again; the pairs added to the models URL are not carried over.
    auto skills = base->join_path("agent-skills");
    skills->append_query_pair("catalog_name", "");
    skills->append_query_pair("schema_name", "");
    // An empty value still writes its key and "=", so it remains distinct from a parameter that
    // was not given.
    EXPECT_EQ(skills->href(), "http://h/api/2.1/unity-catalog/agent-skills?catalog_name=&schema_name=");
    auto workflows = Url::parse("http://h/v1/workflows");
    // The value is plain text at this level, so a negative number is passed on unchanged.
    workflows->append_query_pair("page_size", "-1");
    workflows->append_query_pair("parent_workflow", "");
    EXPECT_EQ(workflows->href(), "http://h/v1/workflows?page_size=-1&parent_workflow=");
}

}  // namespace
