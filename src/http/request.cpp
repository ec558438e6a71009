#include "http/request.hpp"

#include "common/url/encode.hpp"
#include "common/url/url.hpp"

#include <algorithm>
#include <cctype>

namespace dezudad_http {

namespace {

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

std::string base64(std::string_view in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void form_encode(std::string& out, std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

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
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
    }
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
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
    auto parsed = common::url::Url::parse(url);
    if (!parsed) {
        error_ = HttpError::builder(std::string(common::url::error_text(parsed.error())));
        return;
    }
    const common::url::Url& u = parsed.value();
    // Only http and https are served (never file: or the like).
    if (u.scheme() != "http" && u.scheme() != "https") {
        error_ = HttpError::builder("URL scheme is not allowed", u.href());
        return;
    }
    auto host = u.host();
    if (!host || host->empty()) {
        error_ = HttpError::builder("URL has no host", u.href());
        return;
    }
    if (u.username().empty() && u.password().empty()) {
        request_.url = u.href();
        return;
    }
    // Credentials in the URL become a Basic authorization header and leave
    // the URL. In the serialization, the first "@" after "//" ends them
    // ("@" inside them is percent-encoded).
    std::string creds = common::url::percent_decode(u.username()) + ":" + common::url::percent_decode(u.password());
    request_.headers.push_back({"authorization", "Basic " + base64(creds), true});
    const std::string& href = u.href();
    size_t start = href.find("//");
    size_t at = href.find('@', start + 2);
    request_.url = href.substr(0, start + 2) + href.substr(at + 1);
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value, bool sensitive) {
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
    if (hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    size_t q = url.find('?');
    if (q == std::string::npos) {
        url += '?';
    } else if (q + 1 != url.size() && url.back() != '&') {
        url += '&';
    }
    form_encode(url, name);
    url += '=';
    form_encode(url, value);
    url += fragment;
    return *this;
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
    request_.body = std::make_shared<const std::string>(std::move(bytes));
    return *this;
}

RequestBuilder& RequestBuilder::body(std::shared_ptr<const std::string> bytes) {
    request_.body = std::move(bytes);
    return *this;
}

RequestBuilder& RequestBuilder::fail(HttpError error) {
    if (!error_) error_ = std::move(error);
    return *this;
}

Result<Request, HttpError> RequestBuilder::build() && {
    if (error_) return Err{std::move(*error_)};
    return std::move(request_);
}

}  // namespace dezudad_http
