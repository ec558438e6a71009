/*
 * Splits a request URI into scheme, authority, path and query, and joins them again. `parse`
 * chooses the form from the start of the text, `authority_end` checks the authority and finds
 * where it stops, `port_is_valid` judges the port, and `path_and_query` takes the remainder and
 * drops the fragment. The first error ends the parse. Percent escapes are neither decoded nor
 * checked for their hex digits, and parts are stored as given, except that "http" and "https" are
 * stored in lower case.
 */
#include "file-service-client/uri.hpp"

#include "common/text/utf8.hpp"

namespace dezudad_file_service_client::uri {
namespace {

using common::url::Err;

constexpr std::size_t kMaxLength = 65534;
constexpr std::size_t kMaxSchemeLength = 64;

bool is_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(unsigned char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Characters an authority may hold as they are (RFC 3986 unreserved,
// sub-delims, ":", "@", "[", "]"); "%" is judged apart.
bool is_authority_char(unsigned char c) {
    if (is_alnum(c)) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case '-': case '.': case ';': case '=': case '_': case '~': case ':': case '@': case '[': case ']':
            return true;
        default:
            return false;
    }
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (a != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// Where the authority ends (at "/", "?", "#" or the end), or its error.
common::url::Result<std::size_t, UriError> authority_end(std::string_view s) {
    // Counts the colons since the last "@" or "]", so that at the end it holds only those that can
    // introduce a port.
    int colons = 0;
    bool open_bracket = false, close_bracket = false, has_percent = false;
    std::size_t end = s.size();
    std::optional<std::size_t> at_sign;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '/' || c == '?' || c == '#') {
            end = i;
            break;
        }
        if (c == ':') {
            // Up to eight are let through for now, since a bracketed IPv6 address holds several;
            // the stricter limit is applied after the loop.
            if (colons >= 8) return Err{UriError::InvalidAuthority};
            ++colons;
        } else if (c == '[') {
            // A "%" before the bracket is refused unless an "@" has cleared it, as in
            // "a%20b@[::1]".
            if (has_percent || open_bracket) return Err{UriError::InvalidAuthority};
            open_bracket = true;
        } else if (c == ']') {
            if (!open_bracket || close_bracket) return Err{UriError::InvalidAuthority};
            close_bracket = true;
            colons = 0;  // those were the address's
            has_percent = false;
        } else if (c == '@') {
            at_sign = i;
            colons = 0;  // those were the user information's
            has_percent = false;
        } else if (c == '%') {
            has_percent = true;  // allowed in user information only
        } else if (!is_authority_char(c)) {
            return Err{UriError::InvalidUriChar};
        }
    }
    if (open_bracket != close_bracket) return Err{UriError::InvalidAuthority};
    // At most one colon may follow the host. "[::1]:80" ends with 1 because "]" reset the count,
    // while "a:b:c" ends with 2 and fails.
    if (colons > 1) return Err{UriError::InvalidAuthority};
    // User information with no host after it: in "user@" the sign is at 4 and the end is 5.
    if (end > 0 && at_sign && *at_sign == end - 1) return Err{UriError::InvalidAuthority};
    // Still set only when a "%" came after the last "@" or "]", that is, in the host or port:
    // "ho%73t" fails.
    if (has_percent) return Err{UriError::InvalidAuthority};
    return end;
}

// The port after the host, when there is one, must be a number up to 65535.
bool port_is_valid(std::string_view authority) {
    // Cuts at the last "@", the same one after which `authority_end` counts its colons, so a
    // password's colon is not taken for a port's.
    std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::size_t bracket = host_port.rfind(']');
    std::size_t colon = host_port.rfind(':');
    // A colon before the "]" belongs to the address, so "[::1]" has no port.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return true;
    std::string_view port = host_port.substr(colon + 1);
    // An empty port, as in "host:", is accepted, and the colon stays in the authority.
    if (port.empty()) return true;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at each digit, so `value` never exceeds 655359 and cannot overflow however many
        // digits follow. Leading zeros do no harm.
        if (value > 65535) return false;
    }
    return true;
}

// Refuses controls, space, "<", ">", "`" and DEL. Bytes from 0x80 up pass here and are judged
// together by the UTF-8 check in `path_and_query`.
bool is_path_char(unsigned char c) {
    return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x40 && c <= 0x5F) ||
           (c >= 0x61 && c <= 0x7A) || c == 0x7C || c == 0x7E || c == '"' || c == '{' || c == '}' || c >= 0x80;
}

// Differs from the path's set in three characters: "?" and "`" are allowed, the double quote is
// not. A second "?" is therefore part of the query.
bool is_query_char(unsigned char c) {
    return c == 0x21 || (c >= 0x24 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x7E) || c >= 0x80;
}

// Path and query of `s` (which starts with "/", "?" or "#", or is empty).
common::url::Result<Uri, UriError> path_and_query(Uri uri, std::string_view s) {
    // For "/a?b=1#c", `query_start` becomes 2 and `stop` 6, giving path "/a" and query "b=1". A
    // "#" met first ends the scan, so a "?" after it belongs to the fragment.
    std::size_t i = 0;
    std::size_t query_start = std::string_view::npos;
    std::size_t stop = s.size();
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '?') {
            query_start = i;
            break;
        }
        if (c == '#') {
            stop = i;
            break;
        }
        if (!is_path_char(c)) return Err{UriError::InvalidUriChar};
    }
    if (query_start != std::string_view::npos) {
        for (i = query_start + 1; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '#') {
                stop = i;
                break;
            }
            if (!is_query_char(c)) return Err{UriError::InvalidUriChar};
        }
    }
    std::string_view kept = s.substr(0, stop);
    // Only the kept part is checked; the bytes of a dropped fragment are never looked at.
    if (!common::text::is_valid_utf8(kept)) return Err{UriError::InvalidUriChar};
    // "/a?" gives a query that is present but empty, which `text` writes back with its "?".
    if (query_start != std::string_view::npos && query_start < stop) {
        uri.path = std::string(kept.substr(0, query_start));
        uri.query = std::string(kept.substr(query_start + 1));
    } else {
        uri.path = std::string(kept);
    }
    return uri;
}

}  // namespace

std::string_view error_text(UriError e) {
    switch (e) {
        case UriError::InvalidUriChar: return "invalid uri character";
        case UriError::InvalidScheme: return "invalid scheme";
        case UriError::InvalidAuthority: return "invalid authority";
        case UriError::InvalidPort: return "invalid port";
        case UriError::InvalidFormat: return "invalid format";
        case UriError::SchemeMissing: return "scheme missing";
        case UriError::AuthorityMissing: return "authority missing";
        case UriError::PathAndQueryMissing: return "path missing";
        case UriError::PathNotStartingWithSlash: return "path does not start with slash";
        case UriError::TooLong: return "uri too long";
        case UriError::Empty: return "empty string";
        case UriError::SchemeTooLong: return "scheme too long";
    }
    return "invalid format";
}

std::string Uri::text() const {
    std::string out;
    if (scheme) {
        out += *scheme;
        out += "://";
    }
    out += authority;
    if (path.empty() && scheme) {
        out.push_back('/');
    } else {
        out += path;
    }
    if (query) {
        out.push_back('?');
        out += *query;
    }
    return out;
}

common::url::Result<Uri, UriError> parse(std::string_view s) {
    if (s.size() > kMaxLength) return Err{UriError::TooLong};
    if (s.empty()) return Err{UriError::Empty};
    if (s == "*") return Uri{std::nullopt, "", "*", std::nullopt};
    // Tested before any authority, so "//host/x" is a path as a whole, not a host and a path.
    if (s[0] == '/') return path_and_query(Uri{}, s);

    // The scheme: "http://" and "https://" in any case, or scheme characters
    // followed by "://".
    Uri uri;
    std::string_view rest = s;
    if (iequals_prefix(s, "http://")) {
        uri.scheme = "http";
        rest = s.substr(7);
    } else if (iequals_prefix(s, "https://")) {
        uri.scheme = "https";
        rest = s.substr(8);
    } else if (s.size() > 3) {
        // The first colon decides. In "host:80" it is not followed by "//", so no scheme is set
        // and the whole text goes on as an authority; a character no scheme can hold ends the
        // search the same way.
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == ':') {
                if (s.size() < i + 3 || s.substr(i + 1, 2) != "//") break;
                // `i` is the scheme's length: 64 characters pass, 65 fail.
                if (i > kMaxSchemeLength) return Err{UriError::SchemeTooLong};
                uri.scheme = std::string(s.substr(0, i));
                rest = s.substr(i + 3);
                break;
            }
            if (!is_scheme_char(c)) break;
        }
    }

    auto end = authority_end(rest);
    if (!end) return Err{end.error()};
    if (!uri.scheme) {
        // Without a scheme the authority must take up the whole text: "host:80" passes,
        // "host/path" does not.
        if (*end != rest.size()) return Err{UriError::InvalidFormat};
        if (!port_is_valid(rest)) return Err{UriError::InvalidPort};
        uri.authority = std::string(rest);
        return uri;
    }
    if (*end == 0) return Err{UriError::InvalidFormat};
    uri.authority = std::string(rest.substr(0, *end));
    if (!port_is_valid(uri.authority)) return Err{UriError::InvalidPort};
    // What is left is empty or starts with "/", "?" or "#", as `path_and_query` requires.
    return path_and_query(std::move(uri), rest.substr(*end));
}

common::url::Result<Uri, UriError> from_url(const common::url::Url& url) {
    std::string_view text = url.href();
    if (url.fragment()) text = text.substr(0, text.size() - url.fragment()->size() - 1);
    auto uri = parse(text);
    if (!uri) return uri;
    // `parse` also accepts forms without a scheme, which are no use as a URL's request URI.
    if (!uri->scheme) return Err{UriError::SchemeMissing};
    return uri;
}

}  // namespace dezudad_file_service_client::uri
