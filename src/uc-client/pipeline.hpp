// The catalog's run of the REST families' one pipeline
// (rest/pipeline.hpp): its traits (`CatalogFamily`: the catalog's
// error value, names encoded as one path segment, a listing's first page
// sent without a page token) and the entry points the catalog's typed front
// doors and Python methods call. The typed front doors (the generated
// per-service clients and request builders) are thin wrappers: `call<Reply>`
// moves the decoded reply out of the pipeline's result.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/model/owned.hpp"
#include "rest/pipeline.hpp"
#include "common/url/url.hpp"
#include "http/cloud_client.hpp"
#include "uc-client/error.hpp"
#include "uc-client/operation.hpp"

namespace uc_client::detail {

using rest::ServiceClientBase;

struct CatalogFamily {
    using Error = error::Error;
    static constexpr rest::PathNames path_names = rest::PathNames::Segment;
    static constexpr bool first_page_keeps_token = false;
    static Error malformed_url(common::url::ParseError e) { return Error(Error::MalformedUrl{e}); }
    static Error unwritable_body(std::string text) { return Error::generic(std::move(text)); }
    static Error send_failed(dezudad_http::SendRawError e) { return Error::from_api_send(std::move(e)); }
    static Error body_failed(dezudad_http::HttpError e) { return Error(Error::RequestError{std::move(e)}); }
    static Error malformed_response(common::json::Error e) { return Error(Error::MalformedResponse{std::move(e)}); }
    static Error repeated_token(const std::string& token);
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
