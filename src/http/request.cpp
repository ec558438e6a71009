/*
 * Builds a request step by step and holds its body as pieces that can be read from any offset. The
 * URL constructor checks the method and URL and turns credentials into a header; the chained
 * setters then extend the same request, and `build` hands out either the request or the first
 * error held. Body pieces lie back to back, each knowing its start, so a read can find its place
 * by binary search. Borrowed pieces share a loan with their owner, whose mutex settles whether a
 * copy or the end of the loan comes first.
 */
#include "http/request.hpp"

#include "common/text/base64.hpp"
#include "common/url/encode.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dezudad_http {

namespace {

// Takes an unsigned char because `std::isalnum` is undefined for negative values, which a plain
// char may hold for bytes from 0x80 up.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first of the given bytes in `s` from `from`, or npos (one pass).
template <std::size_t N>
std::size_t find_any(std::string_view s, const char (&set)[N], std::size_t from = 0) {
    for (std::size_t i = from; i < s.size(); ++i) {
        // `N` counts the literal's closing NUL, so `k + 1 < N` leaves it out: for "/?#", N is 4
        // and three bytes are compared.
        for (std::size_t k = 0; k + 1 < N; ++k) {
            if (s[i] == set[k]) return i;
        }
    }
    return std::string_view::npos;
}

// `lower_word` must already be in lower case, since only `s` is folded.
bool equals_lower(std::string_view s, std::string_view lower_word) {
    if (s.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != lower_word[i]) return false;
    }
    return true;
}

}  // namespace

// The pointer leads into `headers`, so it holds only until that vector is changed or destroyed.
// Both sides are folded, so a name in any case matches.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const Header& h : headers) {
        if (h.name.size() == name.size() &&
            std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return &h.value;
    }
    return nullptr;
}

bool valid_header_value(std::string_view value) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fail
    // the `< 0x20` test. Refusing CR and LF keeps a value from ending its line and starting
    // another header.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
    }
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Waits for a copy in progress, because `Body::read` holds the same mutex while it copies from the
// borrowed bytes.
void Loan::end() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
}

namespace {
// Pieces of the body's own up to this size are joined with the one before.
constexpr std::size_t kJoinBelow = 64 << 10;
}  // namespace

void Body::append(std::string bytes) {
    if (bytes.empty()) return;
    std::uint64_t n = bytes.size();
    // The limit is on the joined size: 60000 bytes followed by 5000 become one piece of 65000,
    // while 6000 more would pass 65536 and start a new one. A borrowed piece is never extended, as
    // its bytes belong to someone else.
    if (!pieces_.empty() && !pieces_.back().loan && pieces_.back().own.size() + n <= kJoinBelow) {
        pieces_.back().own += bytes;
    } else {
        Piece& p = pieces_.emplace_back();
        p.own = std::move(bytes);
        // Taken before `size_` grows, so it is the offset of the piece's first byte.
        p.at = size_;
    }
    size_ += n;
}

void Body::append(std::string_view bytes, std::shared_ptr<Loan> loan) {
    // Empty pieces are left out, so starts strictly increase and the search in `read` finds a
    // piece that really holds the offset.
    if (bytes.empty()) return;
    if (!loan) {
        append(std::string(bytes));
        return;
    }
    Piece& p = pieces_.emplace_back();
    p.borrowed = bytes;
    p.loan = std::move(loan);
    p.at = size_;
    size_ += bytes.size();
}

std::optional<std::string_view> Body::flat() const {
    if (pieces_.empty()) return std::string_view();
    // A lone borrowed piece is not given out, since a view of it could be read after its loan
    // ended, outside the lock. The view returned holds while the body lives and is not appended
    // to.
    if (pieces_.size() == 1 && !pieces_[0].loan) return std::string_view(pieces_[0].own);
    return std::nullopt;
}

std::string Body::copy() const {
    std::string out(size_, '\0');
    auto n = read(0, out.data(), out.size());
    // An ended loan yields an empty string, not the part copied before it.
    out.resize(n.value_or(0));
    return out;
}

std::optional<std::size_t> Body::read(std::uint64_t offset, char* out, std::size_t n) const {
    if (offset >= size_ || n == 0) return std::size_t{0};
    // The piece that holds `offset`: the last one that begins at or before it.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](std::uint64_t o, const Piece& p) { return o < p.at; });
    std::size_t done = 0;
    // Stepping back is sound: the offset is below `size_`, so there is a first piece, and it
    // begins at 0. With pieces of 10 and 5 bytes, reading 4 from offset 8 takes 2 from the first
    // at 8, then 2 from the second at 8 + 2 - 10 = 0.
    for (--it; it != pieces_.end() && done < n; ++it) {
        std::string_view b = it->bytes();
        std::size_t from = static_cast<std::size_t>(offset + done - it->at);
        std::size_t take = std::min(b.size() - from, n - done);
        if (it->loan) {
            std::lock_guard<std::mutex> lock(it->loan->mu_);
            // Checked under the lock that also covers the copy. Bytes of earlier pieces may
            // already be in `out`, but the caller gets no count for them.
            if (it->loan->ended_) return std::nullopt;
            std::memcpy(out + done, b.data() + from, take);
        } else {
            std::memcpy(out + done, b.data() + from, take);
        }
        done += take;
    }
    return done;
}

RequestBuilder::RequestBuilder(std::shared_ptr<const HttpClient> client, HttpError error)
    : client_(std::move(client)), error_(std::move(error)) {}

RequestBuilder::RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method, std::string_view url)
    : client_(std::move(client)) {
    request_.method = std::string(method);
    if (!valid_header_name(method)) {
        error_ = HttpError::builder("invalid HTTP method");
        return;
    }
    // The URL comes serialized and is sent as it is (re-parsing would, for
    // one, read an encoded "%2E%2E" segment as ".."). Only its parts are
    // looked at here. The scheme: only http and https are served.
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon, 3) != "://") {
        error_ = HttpError::builder("relative URL without a base");
        return;
    }
    std::string_view scheme = url.substr(0, colon);
    if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) {
        error_ = HttpError::builder("URL scheme is not allowed", std::string(url));
        return;
    }
    size_t auth_start = colon + 3;
    size_t auth_end = find_any(url, "/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_start, auth_end - auth_start);
    // The last '@' splits, so a password may hold a raw one.
    size_t at = authority.rfind('@');
    std::string clean;
    if (at != std::string_view::npos) {
        // Credentials in the URL become a Basic authorization header.
        std::string_view userinfo = authority.substr(0, at);
        size_t sep = userinfo.find(':');
        // Split before decoding, so an encoded "%3A" in the user name does not act as the
        // separator. Without a password the colon still follows the name, as Basic credentials
        // require.
        std::string creds = common::url::percent_decode(userinfo.substr(0, sep)) + ":";
        if (sep != std::string_view::npos) creds += common::url::percent_decode(userinfo.substr(sep + 1));
        clean.reserve(url.size());
        clean.append(url.substr(0, auth_start));
        clean.append(authority.substr(at + 1));
        clean.append(url.substr(auth_end));
        // Still a view of the caller's `url`, so moving `clean` away below does not affect it.
        authority = authority.substr(at + 1);
        request_.url = std::move(clean);
        request_.headers.push_back({"authorization", "Basic " + common::text::base64_encode(creds), true});
    } else {
        request_.url = std::string(url);
    }
    // The host part: everything before an optional port (IPv6 in brackets).
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        // "[::1]:8080" leaves "[::1]"; the colons inside the brackets are not mistaken for a port.
        // An unclosed bracket gives an empty host, refused below.
        host = close == std::string_view::npos ? std::string_view() : host.substr(0, close + 1);
    } else if (size_t p = host.rfind(':'); p != std::string_view::npos) {
        host = host.substr(0, p);
    }
    if (host.empty()) {
        error_ = HttpError::builder("URL has no host", request_.url);
        return;
    }
    bool space = false;
    for (char c : request_.url) {
        if (static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) space = true;
    }
    if (space) {
        error_ = HttpError::builder("URL holds white space", request_.url);
    }
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value, bool sensitive) {
    // Once an error is held, later steps change nothing, so the first failure is the one reported.
    if (error_) return *this;
    if (!valid_header_name(name)) {
        error_ = HttpError::builder("invalid HTTP header name", request_.url);
    } else if (!valid_header_value(value)) {
        error_ = HttpError::builder("invalid HTTP header value", request_.url);
    } else {
        request_.headers.push_back({lower(name), std::string(value), sensitive});
    }
    return *this;
}

RequestBuilder& RequestBuilder::query(std::string_view name, std::string_view value) {
    if (error_) return *this;
    std::string& url = request_.url;
    size_t hash = url.find('#');
    std::string fragment;
    // The fragment is set aside first, so a '?' inside it is not taken for a query and the pair
    // lands before it: "/p?a=1#f" plus b=2 gives "/p?a=1&b=2#f".
    if (hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    size_t q = url.find('?');
    if (q == std::string::npos) {
        // No '&' is added after a bare trailing '?' or an existing '&', which would leave an empty
        // pair.
        url += '?';
    } else if (q + 1 != url.size() && url.back() != '&') {
        url += '&';
    }
    common::url::form_urlencode_into(url, name);
    url += '=';
    common::url::form_urlencode_into(url, value);
    url += fragment;
    return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
    // An empty string still makes a body, of size 0, which differs from nullptr, meaning no body.
    request_.body = std::make_shared<const Body>(std::move(bytes));
    return *this;
}

RequestBuilder& RequestBuilder::body(std::shared_ptr<const std::string> bytes) {
    // The string is copied, so the caller's pointer is not kept; nullptr removes a body set
    // earlier.
    request_.body = bytes ? std::make_shared<const Body>(*bytes) : nullptr;
    return *this;
}

RequestBuilder& RequestBuilder::body(std::shared_ptr<const Body> body) {
    request_.body = std::move(body);
    return *this;
}

RequestBuilder& RequestBuilder::reply_buffer(std::size_t bytes) {
    request_.reply_buffer = bytes;
    return *this;
}

RequestBuilder& RequestBuilder::keep_error_body() {
    request_.keep_error_body = true;
    return *this;
}

RequestBuilder& RequestBuilder::fail(HttpError error) {
    // An error already held wins over the new one.
    if (!error_) error_ = std::move(error);
    return *this;
}

// Moves the contents out, so the builder is spent afterwards.
Result<Request, HttpError> RequestBuilder::build() && {
    if (error_) return Err{std::move(*error_)};
    return std::move(request_);
}

}  // namespace dezudad_http
