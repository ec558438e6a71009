// URLs as the URL Standard (WHATWG) defines them: parsing with or without a
// base URL, serialization, the pathname setter, and appending
// application/x-www-form-urlencoded query pairs.
//
// Input is UTF-8 text. Components are kept in their serialized
// (percent-encoded) form; `href()` is the whole serialization.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url/result.hpp"

namespace common::url {

// Why a text is not a URL. Each kind has one fixed text (`error_text`).
enum class ParseError {
    EmptyHost,                         // "empty host"
    IdnaError,                         // "invalid international domain name"
    InvalidPort,                       // "invalid port number"
    InvalidIpv4Address,                // "invalid IPv4 address"
    InvalidIpv6Address,                // "invalid IPv6 address"
    InvalidDomainCharacter,            // "invalid domain character"
    RelativeUrlWithoutBase,            // "relative URL without a base"
    RelativeUrlWithCannotBeABaseBase,  // only when joining onto a URL with an opaque path
    Overflow,                          // "URLs more than 4 GB are not supported"
};

std::string_view error_text(ParseError e);
// The kind's name ("EmptyHost"), for debug forms.
std::string_view error_name(ParseError e);

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

class Url;
using ParseResult = Result<Url, ParseError>;

namespace detail {
// Parses with a lower length limit than 4 GiB, so the overflow path can be
// exercised without gigabytes of input.
ParseResult parse_with_limit(std::string_view input, const Url* base, std::size_t limit);
}  // namespace detail

class Url {
public:
    // Parses `input` as an absolute URL.
    static ParseResult parse(std::string_view input);
    // Parses `input` against `base` (a relative reference is resolved).
    static ParseResult parse(std::string_view input, const Url& base);
    // Resolves `relative` against this URL: parse(relative, *this).
    ParseResult join(std::string_view relative) const { return parse(relative, *this); }

    // Joins a request path made of already encoded segments (see
    // fill_path_template and encode_path_segments in encode.hpp) below this
    // URL, the way relative resolution places a relative path, but without
    // reading dot segments: "tables/%2E%2E" stays two segments, so a name
    // never climbs out of its endpoint. The last segment of the path is
    // replaced (it is empty when the path ends in "/"); query and fragment
    // are dropped; bytes of the path encode set are encoded. A URL with an
    // opaque path cannot take a path (RelativeUrlWithCannotBeABaseBase).
    ParseResult join_path(std::string_view relative_path) const;

    // The serialization.
    const std::string& href() const { return href_; }

    // The scheme, lower case, without ":".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The serialized host (an IPv6 address in brackets); absent when the URL
    // has no host. An empty host is present and empty.
    std::optional<std::string_view> host() const;
    HostKind host_kind() const { return host_kind_; }
    // The port; absent when none is given or it is the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The serialized path (the URL Standard's "URL path serializer"): an
    // opaque path as it is, otherwise "/" before every segment.
    std::string path() const;
    bool has_opaque_path() const { return opaque_path_; }
    // Path segments (empty for an opaque path).
    const std::vector<std::string>& path_segments() const { return path_; }
    // Query and fragment without their "?" and "#"; absent when the URL has none.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The pathname setter: a URL with an opaque path is left unchanged;
    // otherwise the path is replaced by `text` parsed as a path.
    void set_path(std::string_view text);

    // Appends one application/x-www-form-urlencoded pair to the query:
    // "?" opens a missing query, "&" separates it from a non-empty one.
    void append_query_pair(std::string_view key, std::string_view value);

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    Url() = default;  // only the parser makes URLs
    friend class Parser;
    friend ParseResult detail::parse_with_limit(std::string_view, const Url*, std::size_t);
    void reserialize();

    std::string scheme_;
    std::string username_;
    std::string password_;
    bool has_host_ = false;
    HostKind host_kind_ = HostKind::Empty;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); absent for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Appends "/" to the path when it is empty or does not end in "/", through
// the path setter. A path that ends in "/" and an opaque path stay as they are.
void ensure_trailing_slash(Url& url);

// The host parser's domain-to-ASCII (UTS #46 with the URL Standard's
// options, beStrict false). Returns the ASCII domain or the error kind.
Result<std::string, ParseError> domain_to_ascii(std::string_view domain);

}  // namespace common::url
