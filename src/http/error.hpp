// Error values of the transport: the common error interface (display text,
// debug text, cause), the HTTP client's error, and `error::Error`.
#pragma once

#include "http/debug_text.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dezudad_http {

struct Request;

// What every error value of the transport offers: a display text, a debug
// text (compact or pretty) and its cause, so that callers can walk the chain.
class DynError {
public:
    virtual ~DynError() = default;
    virtual void display(std::string& out) const = 0;
    virtual void debug(DebugWriter& w) const = 0;
    virtual const DynError* source() const { return nullptr; }

    std::string to_string() const;
    std::string debug_string(bool pretty = false) const;
};

using ErrorPtr = std::shared_ptr<const DynError>;

// An error with a fixed text and no cause.
class MessageError final : public DynError {
public:
    explicit MessageError(std::string message) : message_(std::move(message)) {}
    void display(std::string& out) const override { out += message_; }
    void debug(DebugWriter& w) const override { w.str(message_); }

private:
    std::string message_;
};

// A failure reported by libcurl for one transfer.
class CurlError final : public DynError {
public:
    CurlError(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code() const { return code_; }
    const std::string& message() const { return message_; }
    bool is_connect() const;
    bool is_timeout() const;
    // Kinds the retry loop asks of an I/O failure.
    enum class IoKind { None, TimedOut, ConnectionReset, UnexpectedEof, Other };
    IoKind io_kind() const;
    // An HTTP protocol failure of an established connection.
    bool is_protocol() const;

    void display(std::string& out) const override { out += message_; }
    void debug(DebugWriter& w) const override;

private:
    int code_;
    std::string message_;
};

// A resource the operating system refused to the exchange (a socket, a
// descriptor, a poller's registration): what was asked for and the system's
// error, as in "could not open a socket: Too many open files (os error 24)".
// Nothing reached the server; the retry loop does not try again.
class SystemError final : public DynError {
public:
    SystemError(std::string what, int code) : what_(std::move(what)), code_(code) {}
    int code() const { return code_; }
    void display(std::string& out) const override;
    void debug(DebugWriter& w) const override;

private:
    std::string what_;
    int code_;
};

// The HTTP client's error value.
enum class HttpErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

class HttpError final : public DynError {
public:
    HttpError(HttpErrorKind kind, std::optional<std::string> url, ErrorPtr cause)
        : kind_(kind), url_(std::move(url)), cause_(std::move(cause)) {}
    static HttpError status_error(uint16_t status, std::string reason, std::string url);
    static HttpError builder(std::string message, std::optional<std::string> url = std::nullopt);

    HttpErrorKind kind() const { return kind_; }
    const std::optional<std::string>& url() const { return url_; }
    // The status of a status error, 0 otherwise.
    uint16_t status() const { return status_; }
    bool is_connect() const;
    bool is_timeout() const;
    const ErrorPtr& cause() const { return cause_; }
    // Whether the server's answer (a final status) reached the client before
    // the exchange failed: the request was answered, so it is never sent
    // again (the retry loop obeys this mark; the transport sets it).
    bool answered() const { return answered_; }
    HttpError& mark_answered() {
        answered_ = true;
        return *this;
    }
    // How many times the exchange put the request on the wire (curl's own
    // resends included; at least one).
    std::uint32_t sends() const { return sends_; }
    HttpError& with_sends(std::uint32_t n) {
        sends_ = n ? n : 1;
        return *this;
    }
    // The request of the redirect's hop that failed (nullptr: the request as
    // the caller made it): a retry sends it, never a hop that was answered.
    const std::shared_ptr<const Request>& hop() const { return hop_; }
    HttpError& with_hop(std::shared_ptr<const Request> hop) {
        hop_ = std::move(hop);
        return *this;
    }

    void display(std::string& out) const override;
    void debug(DebugWriter& w) const override;
    const DynError* source() const override { return cause_.get(); }

private:
    HttpErrorKind kind_;
    std::optional<std::string> url_;
    ErrorPtr cause_;
    uint16_t status_ = 0;
    bool answered_ = false;
    std::uint32_t sends_ = 1;
    std::shared_ptr<const Request> hop_;
    // The server's own phrase when it differs from the standard one.
    std::string reason_;
};

namespace error {

enum class Kind {
    HttpClientError,
    Generic,
    NotFound,
    AlreadyExists,
    Precondition,
    NotModified,
    PermissionDenied,
    Unauthenticated,
};

// The transport's error value: the error of `send`, of signers and of HTTP
// services. `HttpClientError` holds an `HttpError`; the other kinds hold
// their source (a `retry::Error` when made by `retry::Error::error`).
class Error final : public DynError {
public:
    Error(Kind kind, ErrorPtr held) : kind_(kind), held_(std::move(held)) {}
    static Error http_client(HttpError e) { return Error(Kind::HttpClientError, std::make_shared<HttpError>(std::move(e))); }

    Kind kind() const { return kind_; }
    // The held value: the HTTP client error or the source.
    const ErrorPtr& held() const { return held_; }
    // The HTTP client error of an `HttpClientError`, else nullptr.
    const HttpError* http_error() const;

    void display(std::string& out) const override;
    void debug(DebugWriter& w) const override;
    const DynError* source() const override { return held_.get(); }

private:
    Kind kind_;
    ErrorPtr held_;
};

const char* kind_name(Kind kind);

}  // namespace error

}  // namespace dezudad_http
