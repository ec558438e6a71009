// The retry loop: sends a built request through an HttpService until a 2xx
// reply comes back or the budget of retries and time is spent, with jittered
// exponential backoff between attempts; and its error value, retry::Error.
#pragma once

#include "http/client.hpp"
#include "http/error.hpp"
#include "http/request.hpp"
#include "http/result.hpp"
#include "http/texts.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace dezudad_http {

// Executes one built request (one attempt of the retry loop).
class HttpService {
public:
    virtual ~HttpService() = default;
    virtual void fmt(DebugWriter& w) const = 0;
    // The reply of any status with its body unread, or an error. The request
    // outlives the awaitable (the retry loop keeps it for the next attempt).
    virtual asio::awaitable<Result<Response, error::Error>> call(const Request& request) const = 0;
};

struct BackoffConfig {
    Duration init_backoff = std::chrono::milliseconds(100);
    Duration max_backoff = std::chrono::seconds(15);
    double base = 2.0;
};

struct RetryConfig {
    uint64_t max_retries = 10;
    BackoffConfig backoff;
    Duration retry_timeout = std::chrono::seconds(180);
};

// The delay state of one loop: the first delay is `init_backoff`; each later
// one is uniform between `init_backoff` and `base` times the one before it,
// capped at `max_backoff`.
class Backoff {
public:
    explicit Backoff(const BackoffConfig& config);
    // The next delay; advances the state.
    Duration next();
    // The same with the uniform draw given (for tests), u in [0, 1).
    Duration next_with(double u);

    double init;
    double current;
    double max;
    double base;
};

namespace retry {

// The retry loop's error value.
class Error final : public DynError {
public:
    struct BareRedirect {};
    struct Client {
        uint16_t status;
        std::optional<std::string> body;
        // How the body broke off when it did not come whole ("its body broke
        // off after N bytes: " and what ended it): `body` is what came.
        std::optional<std::string> broke_off = std::nullopt;
    };
    struct Request {
        uint64_t retries;
        uint64_t max_retries;
        Duration elapsed;
        Duration retry_timeout;
        HttpError source;
    };
    struct Transport {
        ErrorPtr source;
    };
    using Variant = std::variant<BareRedirect, Client, Request, Transport>;

    Error(Variant v) : v_(std::move(v)) {}
    Error(BareRedirect v) : v_(v) {}
    Error(Client v) : v_(std::move(v)) {}
    Error(Request v) : v_(std::move(v)) {}
    Error(Transport v) : v_(std::move(v)) {}

    const Variant& variant() const { return v_; }
    const Client* client() const { return std::get_if<Client>(&v_); }
    const Request* request() const { return std::get_if<Request>(&v_); }
    const Transport* transport() const { return std::get_if<Transport>(&v_); }
    // The status of a `Client`, or of the status error inside a `Request`.
    std::optional<uint16_t> status() const;
    // The body of the refused reply: a `Client`'s, or the one kept with a
    // server error (absent when empty or not kept). Not part of the texts.
    const std::optional<std::string>* reply_body() const;
    void keep_reply_body(std::optional<std::string> body) { kept_body_ = std::move(body); }
    // How the refused reply's body broke off (a `Client`'s, or one noted
    // with a server error whose body was read), nullptr when it came whole
    // or was not read. Part of the display text.
    const std::optional<std::string>* broke_off() const;
    void note_broke_off(std::optional<std::string> text) { broke_off_ = std::move(text); }

    // The transport error for this failure, chosen by its status, with the
    // whole retry error as its source.
    dezudad_http::error::Error error() &&;
    dezudad_http::error::Error error() const&;

    void display(std::string& out) const override;
    void debug(DebugWriter& w) const override;
    const DynError* source() const override;

private:
    Variant v_;
    std::optional<std::string> kept_body_;
    std::optional<std::string> broke_off_;
};

// The text of how a reply's body broke off after `came` bytes of it, from
// the body's read error: "its body broke off after N bytes: " and what
// ended it (the innermost cause's text).
std::string broke_off_text(std::size_t came, const HttpError& read_error);

// A structured log event of the retry loop.
struct LogEvent {
    const char* level;        // "INFO"
    const char* target;       // "dezudad_http::retry"
    const char* module_path;  // "dezudad_http::retry"
    std::string message;
};
using LogSink = std::function<void(const LogEvent&)>;

// Installs the process-wide sink of log events (an empty function: none,
// which is the default, so nothing is printed).
void set_log_sink(LogSink sink);

// True when the HTTP client error may be retried.
bool is_retryable(const HttpError& e, bool idempotent);

}  // namespace retry

// One request ready for the retry loop.
struct RetryableRequest {
    Request request;
    Duration retry_timeout;
    std::shared_ptr<const HttpService> service;
    uint64_t max_retries;
    Backoff backoff;

    // A 2xx reply or the loop's error.
    asio::awaitable<Result<Response, retry::Error>> send() &&;
};

struct RetryExt {
    // Finishes the builder into a retryable request; the builder must not
    // hold an error (its error is handed back).
    static Result<RetryableRequest, HttpError> retryable(RequestBuilder builder, const RetryConfig& config,
                                                         std::shared_ptr<const HttpService> service);
    // `retryable` then `send`. A builder that holds an error ends at once
    // with `Request` holding that error, nothing sent.
    static asio::awaitable<Result<Response, retry::Error>> send_retry(RequestBuilder builder, RetryConfig config,
                                                                       std::shared_ptr<const HttpService> service);
};

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dezudad_http
