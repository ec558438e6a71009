// A request of the HTTP client: method, URL, headers and a buffered body, and
// the builder with which callers prepare one.
#pragma once

#include "http/error.hpp"
#include "http/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dezudad_http {

struct Header {
    std::string name;  // lower case
    std::string value;
    bool sensitive = false;
};
using Headers = std::vector<Header>;

// The first value of `name` (lower case), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// One built request. Copies share the body bytes.
struct Request {
    std::string method;
    std::string url;
    Headers headers;
    // nullptr: no body.
    std::shared_ptr<const std::string> body;
};

// True when a header value may be sent: every byte a tab or 0x20-0xFF except 0x7F.
bool valid_header_value(std::string_view value);
// True when a header name is a non-empty token.
bool valid_header_name(std::string_view name);

class HttpClient;

// A request being prepared on the HTTP client. A step that fails (a URL that
// cannot be used, a header that cannot be sent) leaves the builder holding an
// error, and the request is never sent.
class RequestBuilder {
public:
    RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method, std::string_view url);
    RequestBuilder(std::shared_ptr<const HttpClient> client, HttpError error);

    // Appends a header (keeping earlier values of the same name).
    RequestBuilder& header(std::string_view name, std::string_view value, bool sensitive = false);
    // Appends one query pair, form-encoded.
    RequestBuilder& query(std::string_view name, std::string_view value);
    RequestBuilder& body(std::string bytes);
    RequestBuilder& body(std::shared_ptr<const std::string> bytes);
    // Makes the builder hold `error`.
    RequestBuilder& fail(HttpError error);

    bool ok() const { return !error_.has_value(); }
    const HttpError* error() const { return error_ ? &*error_ : nullptr; }
    const Request& request() const { return request_; }
    const std::shared_ptr<const HttpClient>& client() const { return client_; }

    // The request, or the error the builder holds.
    Result<Request, HttpError> build() &&;

private:
    std::shared_ptr<const HttpClient> client_;
    Request request_;
    std::optional<HttpError> error_;
};

}  // namespace dezudad_http
