// A request of the HTTP client: method, URL, headers and a body held in
// pieces, and the builder with which callers prepare one.
#pragma once

#include "http/error.hpp"
#include "http/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Bytes a request body borrows from their owner instead of holding a copy.
// The owner ends the loan before the bytes go away; from then on a transfer
// that still wants them (one drained in the background after its reply was
// released, say) fails instead of reading them.
class Loan {
public:
    Loan() = default;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    // Once it returns, no transfer reads the borrowed bytes.
    void end();

private:
    friend class Body;
    std::mutex mu_;
    bool ended_ = false;
};

// A request body: bytes in pieces, sent in order without being joined. A
// piece is the body's own, or borrowed under a loan. Small pieces of its
// own that follow each other are kept as one.
class Body {
public:
    Body() = default;
    explicit Body(std::string bytes) { append(std::move(bytes)); }
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    void append(std::string bytes);
    void append(std::string_view bytes, std::shared_ptr<Loan> loan);

    std::uint64_t size() const { return size_; }
    // The bytes, when the body is empty or one piece of its own: what a
    // transfer can send as they lie.
    std::optional<std::string_view> flat() const;
    // Every byte, joined (for tests and diagnostics; nothing sends this).
    std::string copy() const;
    // Copies up to `n` bytes from `offset` into `out` and says how many
    // (0 at the end); nothing when a loan of the bytes has ended.
    std::optional<std::size_t> read(std::uint64_t offset, char* out, std::size_t n) const;

private:
    struct Piece {
        std::string own;
        std::string_view borrowed;
        std::shared_ptr<Loan> loan;  // nullptr: the piece is `own`
        std::uint64_t at = 0;        // where the piece begins in the body
        std::string_view bytes() const { return loan ? borrowed : std::string_view(own); }
    };
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0;
};

// The one free resend of a call: taken once, by whichever of its requests
// curl first sends again for a kept connection that ended with nothing back.
struct FreeResend {
    std::atomic<bool> taken{false};
};

// One built request. Copies share the body (and the call's free resend).
struct Request {
    std::string method;
    std::string url;
    Headers headers;
    // nullptr: no body.
    std::shared_ptr<const Body> body;
    // The receive buffer to read the reply with (0: the transport's default):
    // a larger one reads a long reply in fewer, larger pieces.
    std::size_t reply_buffer = 0;
    // A reply refused with a server error (5xx) has its body read and kept
    // with the error (at most 64 KiB), as a client error's (4xx) always is.
    bool keep_error_body = false;
    // How many times the exchange may put the request on the wire: curl sends
    // it again on its own in some cases (a stream the server refused, a reused
    // connection that ended first), and each such request counts against the
    // retry loop's budget (set by the loop for each attempt).
    std::uint32_t wire_allowance = UINT32_MAX;
    // The call's one request on the wire that costs no retry (curl's resend
    // after a kept connection ended with nothing back; see
    // detail::prereq_cb), shared by every request the call sends, its
    // attempts and its redirects' hops, whichever takes it (set by the retry
    // loop; nullptr: no resend is free).
    std::shared_ptr<FreeResend> free_resend;
    // The redirects followed to this request: a redirect's hop that the retry
    // loop sends again goes on counting from there.
    unsigned redirects = 0;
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
    RequestBuilder& body(std::shared_ptr<const Body> body);
    RequestBuilder& reply_buffer(std::size_t bytes);
    RequestBuilder& keep_error_body();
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
