// The file service's base URI: base URL -> parsed URL -> final "/" -> HTTP
// request URI (fragment dropped, query kept), and the request-URI parser's
// error texts.
#include <gtest/gtest.h>

#include <string>

#include "common/url/url.hpp"
#include "file-service-client/uri.hpp"

namespace {

namespace uri = dezudad_file_service_client::uri;
using common::url::Url;

// The constructor's steps: parse, trailing "/", convert.
common::url::Result<uri::Uri, uri::UriError> base_uri(const std::string& base_url) {
    auto url = Url::parse(base_url);
    // Callers pass only texts that Url::parse accepts, since the next line dereferences the
    // result. A failure of the conversion to a request URI comes back in the returned Result
    // instead.
    EXPECT_TRUE(url) << base_url;
    common::url::ensure_trailing_slash(*url);
    return uri::from_url(*url);
}

TEST(FileServiceUri, BaseUrlsBecomeRequestUris) {
    struct Case {
        const char* base_url;
        const char* text;
    } cases[] = {
        {"http://localhost:8080", "http://localhost:8080/"},
        {"http://localhost:8080/files", "http://localhost:8080/files/"},
        {"http://localhost:8080/files//", "http://localhost:8080/files//"},
        {"HTTPS://Files.Example.COM:443/API", "https://files.example.com/API/"},
        {"http://h/api?x=1", "http://h/api/?x=1"},
        {"http://h/api#frag", "http://h/api/"},
        {"http://h/api?x=1#frag", "http://h/api/?x=1"},
        {"http://h/a b/\xC3\xA9", "http://h/a%20b/%C3%A9/"},
        {"http://user:pw@h:9/", "http://user:pw@h:9/"},
        {"http://[::1]:9000/x", "http://[::1]:9000/x/"},
        {"grpc://h/x", "grpc://h/x/"},
    };
    for (const auto& c : cases) {
        auto u = base_uri(c.base_url);
        // A failed conversion is recorded and skipped, so the value is read only when there is one
        // and the later rows still run.
        if (!u) {
            ADD_FAILURE() << c.base_url << ": " << uri::error_text(u.error());
            continue;
        }
        EXPECT_EQ(u->text(), c.text) << c.base_url;
    }
    // The same row taken apart: the added slash belongs to the path, and the query is held without
    // its "?".
    auto with_query = base_uri("http://h/api?x=1");
    EXPECT_EQ(*with_query->scheme, "http");
    EXPECT_EQ(with_query->authority, "h");
    EXPECT_EQ(with_query->path, "/api/");
    EXPECT_EQ(*with_query->query, "x=1");
}

// These inputs do parse as URLs, so the errors come from the conversion. "mailto:x" has an opaque
// path that takes no slash, so its text stays as it is and the request-URI grammar reads it as
// host and port.
TEST(FileServiceUri, BaseUrlsThatAreNoRequestUri) {
    struct Case {
        const char* base_url;
        const char* text;
    } cases[] = {
        {"file:///tmp/x", "invalid format"},               // absolute without an authority
        {"foo:/x", "invalid format"},
        {"mailto:x", "invalid port"},                      // reads as host "mailto", port "x"
        {"mailto:8080", "scheme missing"},                 // an authority alone
        {"http://a{b/", "invalid uri character"},          // the URL Standard lets "{" into a host
        {"foo://h\xC3\xA9/", "invalid authority"},         // an opaque host with escapes
    };
    for (const auto& c : cases) {
        auto u = base_uri(c.base_url);
        if (u) {
            ADD_FAILURE() << c.base_url << " became " << u->text();
            continue;
        }
        EXPECT_EQ(uri::error_text(u.error()), c.text) << c.base_url;
    }
    // Both sides of the scheme limit: 65 characters fail and 64 pass.
    std::string long_scheme(65, 's');
    EXPECT_EQ(base_uri(long_scheme + "://h/").error(), uri::UriError::SchemeTooLong);
    EXPECT_TRUE(base_uri(std::string(64, 's') + "://h/"));
    // The URL parser accepts this length, so the limit that fails here is the request URI's own.
    EXPECT_EQ(base_uri("http://h/" + std::string(70000, 'a')).error(), uri::UriError::TooLong);
}

TEST(FileServiceUri, MethodUrls) {
    // How a call builds its URL: base text without trailing "/", then the
    // service and method names.
    auto build = [](const std::string& base_url) {
        auto base = base_uri(base_url);
        std::string text = base->text();
        while (!text.empty() && text.back() == '/') text.pop_back();
        return uri::parse(text + "/dezudad.file_service.v1.FilesService/DeleteFile");
    };
    EXPECT_EQ(build("http://h/files//")->path, "/files/dezudad.file_service.v1.FilesService/DeleteFile");
    EXPECT_EQ(build("http://h")->path, "/dezudad.file_service.v1.FilesService/DeleteFile");
    auto in_query = build("http://h/api?x=1");
    EXPECT_EQ(in_query->path, "/api/");
    EXPECT_EQ(*in_query->query, "x=1/dezudad.file_service.v1.FilesService/DeleteFile");
}

// The texts go straight to the request-URI parser, without the URL parser's escaping. The allowed
// characters depend on the component: a backtick passes in the query but not in the path, and a
// double quote passes in the path but not in the host. "h:8080" alone is an authority, but
// "h:80/x" fails because a path after an authority needs a scheme.
TEST(FileServiceUri, ParserTexts) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
    } cases[] = {
        {"", "empty string"},
        {"/", nullptr},
        {"*", nullptr},
        {"/x?y#z", nullptr},
        {"h:8080", nullptr},
        {"http://h", nullptr},
        {"http://h/a\"b{c}|d^e", nullptr},
        {"http://h/?q=`'{}^|", nullptr},
        {"http://h/a b", "invalid uri character"},
        {"http://h/a`b", "invalid uri character"},
        {"http://h/a<b", "invalid uri character"},
        {"http://h/?a b", "invalid uri character"},
        {"http://h/\xFF", "invalid uri character"},
        {"http://h\"/", "invalid uri character"},
        {"http://h:1:2/", "invalid authority"},
        {"http://user@/", "invalid authority"},
        {"http://[::1/", "invalid authority"},
        {"http://::1]/", "invalid authority"},
        {"http://h%20/", "invalid authority"},
        {"http://h:99999/", "invalid port"},
        {"http://h:8a/", "invalid port"},
        {"http:///x", "invalid format"},
        {"h:80/x", "invalid format"},
    };
    for (const auto& c : cases) {
        auto u = uri::parse(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(u) << c.text << ": " << (u ? "" : uri::error_text(u.error()));
        } else if (u) {
            ADD_FAILURE() << c.text << " parsed as " << u->text();
        } else {
            EXPECT_EQ(uri::error_text(u.error()), c.error) << c.text;
        }
    }
    auto origin = uri::parse("/x?y#z");
    EXPECT_FALSE(origin->scheme.has_value());
    EXPECT_EQ(origin->text(), "/x?y");
    // This parser lower-cases the scheme only. The lower-case host of a base URL comes from the
    // URL parser.
    EXPECT_EQ(uri::parse("HTTP://H/x")->text(), "http://H/x");
}

TEST(FileServiceUri, ErrorTexts) {
    const uri::UriError all[] = {uri::UriError::InvalidUriChar,   uri::UriError::InvalidScheme,
                                 uri::UriError::InvalidAuthority, uri::UriError::InvalidPort,
                                 uri::UriError::InvalidFormat,    uri::UriError::SchemeMissing,
                                 uri::UriError::AuthorityMissing, uri::UriError::PathAndQueryMissing,
                                 uri::UriError::PathNotStartingWithSlash, uri::UriError::TooLong,
                                 uri::UriError::Empty,            uri::UriError::SchemeTooLong};
    const char* texts[] = {"invalid uri character", "invalid scheme", "invalid authority", "invalid port",
                           "invalid format", "scheme missing", "authority missing", "path missing",
                           "path does not start with slash", "uri too long", "empty string", "scheme too long"};
    // The two arrays are paired by index and the loop runs to the size of the first, so a new
    // error needs its text at the same position in the second.
    for (std::size_t i = 0; i < std::size(all); ++i) EXPECT_EQ(uri::error_text(all[i]), texts[i]);
}

}  // namespace
