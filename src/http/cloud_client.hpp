// CloudClient: the transport client value that every native client holds (a
// signer, an HTTP service, the pooled HTTP client and the retry settings),
// and CloudRequestBuilder, one request being prepared on it.
#pragma once

#include "http/client.hpp"
#include "http/credential.hpp"
#include "http/error.hpp"
#include "http/retry.hpp"
#include "http/service.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace dezudad_http {

struct CloudRequestBuilder;

// The error of `send_raw`: the retry loop's own error, or a signer's (or an
// unbuildable request's) transport error.
using SendRawError = std::variant<retry::Error, error::Error>;

// Cheap to copy: copies share the signer, the service and the connection pool.
struct CloudClient {
    std::shared_ptr<const RequestSigner> signer;
    std::shared_ptr<const HttpService> service;
    std::shared_ptr<const HttpClient> client;
    RetryConfig retry_config;

    static CloudClient new_unauthenticated();
    static CloudClient new_with_token(std::string token);
    // The same with a given HTTP client (tests).
    static CloudClient with_client(std::shared_ptr<const HttpClient> client, std::shared_ptr<const RequestSigner> signer);

    // Starts a request (no I/O). A URL the client cannot use leaves the
    // builder holding an error, which `send` reports.
    CloudRequestBuilder request(std::string_view method, std::string_view url) const;

    // Signs the builder and runs it through the retry loop: a 2xx reply, or
    // the transport's error.
    asio::awaitable<Result<Response, error::Error>> sign_and_send(RequestBuilder builder) const;
};

struct CloudRequestBuilder {
    RequestBuilder builder;
    CloudClient client;

    CloudRequestBuilder& header(std::string_view name, std::string_view value) {
        builder.header(name, value);
        return *this;
    }
    CloudRequestBuilder& query(std::string_view name, std::string_view value) {
        builder.query(name, value);
        return *this;
    }
    CloudRequestBuilder& body(std::string bytes) {
        builder.body(std::move(bytes));
        return *this;
    }

    asio::awaitable<Result<Response, error::Error>> send() &&;
    asio::awaitable<Result<Response, SendRawError>> send_raw() &&;
};

// Display and debug texts of a send_raw error.
std::string to_string(const SendRawError& e);
std::string debug_string(const SendRawError& e, bool pretty = false);

}  // namespace dezudad_http
