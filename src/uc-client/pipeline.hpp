// The one pipeline every catalog operation runs: relative path, URL, query,
// request, JSON body, send, reply check, body read, reply decoding.
//
// Every operation is a row of the operation table (operation.hpp): method,
// path template with the request fields that fill it, query keys, body, the
// request's and reply's message tables, paging fields. The pipeline runs a
// row over a request reached only through its table (`run`, `run_body`;
// `paging::gather_pages` for listings), so the rules below live in one place
// and compile once. The typed front doors (the generated per-service clients
// and request builders) are thin wrappers: `call<Reply>` moves the decoded
// reply out of the pipeline's result.
//
// Names inserted into a path are percent-encoded as one path segment ("/",
// "?", "#", "%", a whole "." or "..", spaces, controls and non-ASCII bytes),
// so a name can never reach another endpoint; ordinary names, dotted full
// names included, go into the path as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/model/owned.hpp"
#include "common/url/url.hpp"
#include "http/cloud_client.hpp"
#include "uc-client/error.hpp"
#include "uc-client/operation.hpp"

namespace uc_client::detail {

// What every per-service client holds: the base URL, whose path ends in "/",
// and the transport client. Copies share the signer, HTTP service and pool,
// and the base URL itself: a copy (one per call of the Python classes) costs
// one reference count, not a copy of the URL and three shared pointers.
class ServiceClientBase {
public:
    struct State {
        dezudad_http::CloudClient client;
        common::url::Url base_url;
        // The serialized URL that every request URL starts with: the base
        // joined with an empty path (its query and fragment dropped), so it
        // ends in "/". Empty when the base cannot take a path.
        std::string href_prefix;
    };

    // Applies the trailing-slash rule to `base_url` (a path that is empty or
    // does not end in "/" gets one "/" appended; nothing else changes).
    ServiceClientBase(dezudad_http::CloudClient client, common::url::Url base_url);
    // Shares the state of another client (of any service).
    explicit ServiceClientBase(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    const common::url::Url& base_url() const { return state_->base_url; }
    const dezudad_http::CloudClient& client() const { return state_->client; }
    const std::shared_ptr<const State>& state() const { return state_; }

private:
    std::shared_ptr<const State> state_;
};

// The relative path of an operation for one request (path fields encoded).
std::string fill_path(const OperationDesc& op, const void* request);

// The request URL: the path joined below the base URL, then the query keys
// that are set (and those sent always), form-encoded, in order.
Result<common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op, const void* request);

// The text of `request_url`, made straight from the base URL's serialized
// prefix (no copy of the URL, no re-serialisation per query key).
Result<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request);

// The prepared HTTP request: method, URL, and for operations with a body the
// request's JSON form with "content-type: application/json". Nothing is sent.
Result<dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service, const OperationDesc& op,
                                                  const void* request);

// Decodes a 2xx reply body into a new message of `reply`; with `parallel`,
// a long reply (a listing page) is read on the runtime's workers too when a
// runtime is current.
Result<common::model::OwnedMessage> decode_reply(std::string_view body, const common::model::MessageTable& reply,
                                                 bool parallel);

// Runs one operation: its reply decoded, or nothing held for an operation
// whose reply is not read (`op.reply` unset; its body is not read either),
// or the catalog error. The awaitable refers to `service`, `op` and
// `request`, which must outlive it.
asio::awaitable<Result<common::model::OwnedMessage>> run(const ServiceClientBase& service, const OperationDesc& op,
                                                        const void* request);

// Runs one operation: its 2xx reply body as received (for readers that
// decode it themselves), or the catalog error.
asio::awaitable<Result<std::string>> run_body(const ServiceClientBase& service, const OperationDesc& op,
                                              const void* request);

// The typed front door of `run`: the reply message, or `Nothing` for an
// operation whose reply is not read.
template <class Reply>
asio::awaitable<Result<Reply>> call(const ServiceClientBase& service, const OperationDesc& op, const void* request) {
    auto reply = co_await run(service, op, request);
    if (!reply) co_return Err{std::move(reply).error()};
    if constexpr (std::is_same_v<Reply, Nothing>) {
        co_return Nothing{};
    } else {
        co_return std::move(reply.value()).template take<Reply>();
    }
}

// A request builder's `send() &&`: the builder lives in the awaitable.
template <class Builder>
asio::awaitable<Result<typename Builder::Output>> send_owned(Builder builder) {
    co_return co_await builder.send_ref();
}

}  // namespace uc_client::detail
