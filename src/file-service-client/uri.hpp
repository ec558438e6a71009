// HTTP request URIs of the file service: the Connect client's base URI is
// the normalised base URL converted into one, and every method URL is parsed
// as one before a call is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/url/result.hpp"
#include "common/url/url.hpp"

namespace dezudad_file_service_client::uri {

// Why a text is not a request URI. Each kind has one fixed text (error_text).
enum class UriError {
    InvalidUriChar,            // "invalid uri character"
    InvalidScheme,             // "invalid scheme"
    InvalidAuthority,          // "invalid authority"
    InvalidPort,               // "invalid port"
    InvalidFormat,             // "invalid format"
    SchemeMissing,             // "scheme missing"
    AuthorityMissing,          // "authority missing"
    PathAndQueryMissing,       // "path missing"
    PathNotStartingWithSlash,  // "path does not start with slash"
    TooLong,                   // "uri too long"
    Empty,                     // "empty string"
    SchemeTooLong,             // "scheme too long"
};

std::string_view error_text(UriError e);

struct Uri {
    std::optional<std::string> scheme;  // lower case as given; absent in origin and authority forms
    std::string authority;              // may be empty
    std::string path;                   // may be empty
    std::optional<std::string> query;   // without "?"

    // Scheme and "://" when there is a scheme, the authority, the path ("/"
    // when it is empty and the URI is absolute), "?" and the query.
    std::string text() const;
};

// Parses a request URI: absolute ("scheme://authority/path?query"), origin
// form ("/path?query"), authority form ("host:port") or "*". A fragment is
// dropped. At most 65534 bytes.
common::url::Result<Uri, UriError> parse(std::string_view text);

// The request URI of a URL: its serialization without the fragment, which
// must be absolute (a scheme and an authority).
common::url::Result<Uri, UriError> from_url(const common::url::Url& url);

}  // namespace dezudad_file_service_client::uri
