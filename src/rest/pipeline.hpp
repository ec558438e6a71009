// The one pipeline every operation of a REST family runs: relative path,
// URL, query, request, JSON body, send, reply check, body read, reply
// decoding.
//
// Every operation is a row of the operation table (operation.hpp): method,
// path template with the request fields that fill it, query keys, body, the
// request's and reply's message tables, paging fields. The pipeline runs a
// row over a request reached only through its table (`Pipeline<F>::run`,
// `run_body`; `gather_pages` of paging.hpp for listings), so the rules below
// live in one place. What differs between the families is their traits type
// F (below): their error value and how each failure becomes one, how names
// go into paths, and where a listing starts. Each family instantiates the
// pipeline once, in its own traits.cpp; its typed front doors (the
// generated per-service clients and request builders of builder.hpp) are
// thin wrappers.
//
// Names inserted into a path are percent-encoded ("/", "?", "#", "%", a
// whole "." or "..", spaces, controls and non-ASCII bytes), so a name can
// never reach another endpoint or the query: as one path segment
// (`PathNames::Segment`), or piece by piece with its "/" kept as separators
// (`PathNames::Hierarchical`, for hierarchical resource names such as
// "workflows/abc"). Ordinary names, dotted full names included, go into the
// path as they are.
//
// A family's traits (`CommonFailures<Error>` of failure.hpp gives `Error`,
// `malformed_url` and `malformed_response` to a family whose error value
// holds them as the variants `MalformedUrl` and `MalformedResponse`):
//
//   struct F {
//       using Error = ...;                                    // the family's error value
//       static constexpr PathNames path_names = ...;
//       // The listing's first page request keeps a page token the caller set
//       // (else it goes without one).
//       static constexpr bool first_page_keeps_token = ...;
//       static Error malformed_url(common::url::ParseError);  // the URL cannot be joined
//       static Error unwritable_body(std::string text);       // the JSON writer's failure
//       static Error send_failed(dezudad_http::SendRawError); // the transport's failure
//       static Error body_failed(dezudad_http::HttpError);    // reading a 2xx body failed
//       static Error malformed_response(common::json::Error); // decoding it failed
//       static Error repeated_token(const std::string&);      // paging.hpp
//   };
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json/error.hpp"
#include "common/model/owned.hpp"
#include "common/url/url.hpp"
#include "http/cloud_client.hpp"
#include "http/result.hpp"
#include "rest/failure.hpp"
#include "rest/operation.hpp"

namespace rest {

using dezudad_http::Err;

enum class PathNames : std::uint8_t { Segment, Hierarchical };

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

template <class T>
using UrlResult = dezudad_http::Result<T, common::url::ParseError>;

// The relative path of an operation for one request (path fields encoded).
std::string fill_path(const OperationDesc& op, const void* request, PathNames names);

// The request URL: the path joined below the base URL, then the query keys
// that are set (and those sent always), form-encoded, in order.
UrlResult<common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op,
                                        const void* request, PathNames names);

// The text of `request_url`, made straight from the base URL's serialized
// prefix (no copy of the URL, no re-serialisation per query key).
UrlResult<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request,
                                    PathNames names);

// The request's JSON body (a buffer that starts with room for 128 bytes), or
// the JSON writer's text when the request cannot be written.
dezudad_http::Result<std::string, std::string> write_body(const OperationDesc& op, const void* request);

// Decodes a 2xx reply body into a new message of `reply`; with `parallel`,
// a long reply (a listing page) is read on the runtime's workers too when a
// runtime is current.
dezudad_http::Result<common::model::OwnedMessage, common::json::Error> decode_reply(
    std::string_view body, const common::model::MessageTable& reply, bool parallel);

// A value or the family F's error.
template <class F, class T>
using Result = dezudad_http::Result<T, typename F::Error>;

// The result value of operations whose reply is not decoded.
struct Nothing {
    bool operator==(const Nothing&) const = default;
};

// The pipeline of the family F: every entry point gives the family's error
// value. A family declares its instantiation `extern` beside its traits and
// makes it once, in its own traits.cpp (with paging.hpp, for
// `gather_pages`), so nothing here is compiled per caller.
template <class F>
struct Pipeline {
    // The relative path of an operation for one request (path fields encoded).
    static std::string fill_path(const OperationDesc& op, const void* request);

    // The request URL (`rest::request_url`) and its text (`rest::request_href`).
    static Result<F, common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op,
                                                const void* request);
    static Result<F, std::string> request_href(const ServiceClientBase& service, const OperationDesc& op,
                                            const void* request);

    // The prepared HTTP request: method, URL, and for operations with a body
    // the request's JSON form with "content-type: application/json". Nothing
    // is sent.
    static Result<F, dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service,
                                                             const OperationDesc& op, const void* request);

    // `rest::decode_reply` with the family's error.
    static Result<F, common::model::OwnedMessage> decode_reply(std::string_view body,
                                                            const common::model::MessageTable& reply, bool parallel);

    // Runs one operation: its reply decoded, or nothing held for an
    // operation whose reply is not decoded (`op.reply` unset; its body is
    // still read to its end, and one that did not come whole fails), or the
    // family's error. The awaitable refers to
    // `service`, `op` and `request`, which must outlive it.
    static asio::awaitable<Result<F, common::model::OwnedMessage>> run(const ServiceClientBase& service,
                                                                   const OperationDesc& op, const void* request);

    // Runs one operation: its 2xx reply body as received (for readers that
    // decode it themselves), or the family's error.
    static asio::awaitable<Result<F, std::string>> run_body(const ServiceClientBase& service, const OperationDesc& op,
                                                         const void* request);

    // Every page of a paged listing (pages without items left out), or the
    // first error alone; defined in paging.hpp (`rest::gather_pages`).
    static asio::awaitable<Result<F, std::vector<common::model::OwnedMessage>>> gather_pages(
        const ServiceClientBase& service, const OperationDesc& op, void* request);
};

// The typed front door of `Pipeline<F>::run`: the reply message, or
// `Nothing` for an operation whose reply is not decoded.
template <class F, class Reply>
asio::awaitable<Result<F, Reply>> call(const ServiceClientBase& service, const OperationDesc& op,
                                       const void* request) {
    auto reply = co_await Pipeline<F>::run(service, op, request);
    if (!reply) co_return Err{std::move(reply).error()};
    if constexpr (std::is_same_v<Reply, Nothing>) {
        co_return Nothing{};
    } else {
        co_return std::move(reply.value()).template take<Reply>();
    }
}

namespace pipeline_detail {

// The value of `r`, or its error made the family's by `to_error`.
template <class F, class T, class E, class ToError>
Result<F, T> family_result(dezudad_http::Result<T, E>&& r, ToError to_error) {
    if (!r) return Err{to_error(std::move(r).error())};
    return std::move(r).value();
}

}  // namespace pipeline_detail

template <class F>
std::string Pipeline<F>::fill_path(const OperationDesc& op, const void* request) {
    return rest::fill_path(op, request, F::path_names);
}

template <class F>
auto Pipeline<F>::request_url(const ServiceClientBase& service, const OperationDesc& op, const void* request)
    -> Result<F, common::url::Url> {
    return pipeline_detail::family_result<F>(rest::request_url(service, op, request, F::path_names),
                                             F::malformed_url);
}

template <class F>
auto Pipeline<F>::request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request)
    -> Result<F, std::string> {
    return pipeline_detail::family_result<F>(rest::request_href(service, op, request, F::path_names),
                                             F::malformed_url);
}

template <class F>
auto Pipeline<F>::prepare(const ServiceClientBase& service, const OperationDesc& op, const void* request)
    -> Result<F, dezudad_http::CloudRequestBuilder> {
    auto href = rest::request_href(service, op, request, F::path_names);
    if (!href) return Err{F::malformed_url(std::move(href).error())};
    std::optional<std::string> body;
    if (op.body) {
        auto written = write_body(op, request);
        if (!written) return Err{F::unwritable_body(std::move(written).error())};
        body.emplace(std::move(written).value());
    }
    dezudad_http::CloudRequestBuilder builder = service.client().request(op.method, href.value());
    if (body) {
        builder.body(std::move(*body));
        builder.header("content-type", "application/json");
    }
    return builder;
}

template <class F>
auto Pipeline<F>::decode_reply(std::string_view body, const common::model::MessageTable& reply, bool parallel)
    -> Result<F, common::model::OwnedMessage> {
    return pipeline_detail::family_result<F>(rest::decode_reply(body, reply, parallel), F::malformed_response);
}

// (No co_await inside a conditional expression below: the compiler
// mishandles its temporaries.)
template <class F>
auto Pipeline<F>::run(const ServiceClientBase& service, const OperationDesc& op, const void* request)
    -> asio::awaitable<Result<F, common::model::OwnedMessage>> {
    auto prepared = prepare(service, op, request);
    if (!prepared) co_return Err{std::move(prepared).error()};
    auto response = co_await std::move(prepared).value().send_raw();
    if (!response) co_return Err{F::send_failed(std::move(response).error())};
    // A short reply has arrived whole already: no wait. The body of an
    // operation whose reply is not decoded is read all the same, to its
    // end: a body that did not come whole fails the call as any other.
    auto body = response.value().bytes_now();
    if (!body) body.emplace(co_await response.value().bytes());
    if (!*body) co_return Err{F::body_failed(std::move(*body).error())};
    if (op.reply == nullptr) co_return common::model::OwnedMessage{};
    auto reply = rest::decode_reply(body->value(), *op.reply, /*parallel=*/true);
    if (!reply) co_return Err{F::malformed_response(std::move(reply).error())};
    co_return std::move(reply).value();
}

template <class F>
auto Pipeline<F>::run_body(const ServiceClientBase& service, const OperationDesc& op, const void* request)
    -> asio::awaitable<Result<F, std::string>> {
    auto prepared = prepare(service, op, request);
    if (!prepared) co_return Err{std::move(prepared).error()};
    auto response = co_await std::move(prepared).value().send_raw();
    if (!response) co_return Err{F::send_failed(std::move(response).error())};
    auto body = response.value().bytes_now();
    if (!body) body.emplace(co_await response.value().bytes());
    if (!*body) co_return Err{F::body_failed(std::move(*body).error())};
    co_return std::move(*body).value();
}

}  // namespace rest
