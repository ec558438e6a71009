// The Connect transport adapter: carries one RPC exchange (a request whose
// body is a stream of chunks) over a CloudClient, so that RPC calls are
// signed, retried and reported like every other request. Only 2xx replies
// are handed back, with their bodies unread.
#pragma once

#include "http/client.hpp"
#include "http/cloud_client.hpp"
#include "http/error.hpp"
#include "http/result.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dezudad_http::connect {

// A request body given as a stream of chunks; reading may fail with the RPC
// client's own error.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next chunk, std::nullopt at the end, or the stream's error.
    virtual asio::awaitable<Result<std::optional<std::string>, ErrorPtr>> next() = 0;
    // Appends the next chunk to `body` (true), or says it has ended (false).
    // By default the chunk of `next`; a stream whose bytes lie elsewhere
    // appends them as they lie (borrowed under a loan).
    virtual asio::awaitable<Result<bool, ErrorPtr>> next_into(Body& body);
};

// A body of chunks that are all at hand, optionally ending in an error.
class ChunkStream final : public BodyStream {
public:
    explicit ChunkStream(std::vector<std::string> chunks, ErrorPtr error = nullptr)
        : chunks_(std::move(chunks)), error_(std::move(error)) {}
    asio::awaitable<Result<std::optional<std::string>, ErrorPtr>> next() override;

private:
    std::vector<std::string> chunks_;
    size_t i_ = 0;
    ErrorPtr error_;
};

// The exchange the RPC client hands over.
struct ConnectRequest {
    std::string method = "POST";
    std::string uri;
    std::string version = "HTTP/1.1";
    Headers headers;  // a name may appear several times, in order
    std::unique_ptr<BodyStream> body;  // nullptr: empty body
    // The receive buffer for the reply (0: the transport's default); a long
    // stream of replies reads faster through a larger one.
    std::size_t reply_buffer = 0;
};

class CloudTransportError final : public DynError {
public:
    enum class Kind { Body, Build, Http };

    static CloudTransportError body(ErrorPtr e) { return CloudTransportError(Kind::Body, std::move(e)); }
    static CloudTransportError build(HttpError e) {
        return CloudTransportError(Kind::Build, std::make_shared<HttpError>(std::move(e)));
    }
    static CloudTransportError http(error::Error e) {
        return CloudTransportError(Kind::Http, std::make_shared<error::Error>(std::move(e)));
    }

    Kind kind() const { return kind_; }
    const ErrorPtr& held() const { return held_; }
    // The transport error of an `Http` failure, else nullptr.
    const error::Error* http_error() const;

    // What survives of the server's reply when the exchange failed on a
    // non-2xx status: its status, and for a 4xx its body (absent when empty),
    // so that the RPC layer can decode the server's own error.
    std::optional<uint16_t> reply_status() const;
    const std::optional<std::string>* reply_body() const;

    void display(std::string& out) const override;
    void debug(DebugWriter& w) const override;
    // For `Http`, the held error's own source (the held error is not part of
    // the chain); otherwise the held error.
    const DynError* source() const override;

private:
    CloudTransportError(Kind kind, ErrorPtr held) : kind_(kind), held_(std::move(held)) {}
    const retry::Error* retry_error() const;
    Kind kind_;
    ErrorPtr held_;
};

// The interface through which the RPC client sends one exchange. The
// returned operation does nothing until it is awaited.
class ConnectTransport {
public:
    virtual ~ConnectTransport() = default;
    virtual asio::awaitable<Result<Response, CloudTransportError>> send(ConnectRequest request) const = 0;
};

class CloudTransport final : public ConnectTransport {
public:
    explicit CloudTransport(CloudClient client) : client(std::move(client)) {}
    asio::awaitable<Result<Response, CloudTransportError>> send(ConnectRequest request) const override;

    CloudClient client;
};

}  // namespace dezudad_http::connect
