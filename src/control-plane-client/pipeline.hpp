// The control plane's run of the REST families' one pipeline
// (rest/pipeline.hpp, paging.hpp). Its traits: the control plane's
// error value; resource names are hierarchical ("workflows/abc"), so each
// "/"-separated piece is percent-encoded and the "/" kept (a name never
// moves a call to another path or into the query); a listing's first page
// goes out with the request as the caller made it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/model/owned.hpp"
#include "rest/pipeline.hpp"
#include "control-plane-client/error.hpp"
#include "control-plane-client/operation.hpp"

namespace dezudad_control_plane_client::detail {

using rest::ServiceClientBase;

struct ControlPlaneFamily {
    using Error = error::Error;
    static constexpr rest::PathNames path_names = rest::PathNames::Hierarchical;
    static constexpr bool first_page_keeps_token = true;
    static Error malformed_url(common::url::ParseError e) { return Error(Error::MalformedUrl{e}); }
    static Error unwritable_body(std::string text) { return Error(Error::InvalidRequest{std::move(text)}); }
    static Error send_failed(dezudad_http::SendRawError e);
    static Error body_failed(dezudad_http::HttpError e) { return Error(Error::Request{std::move(e)}); }
    static Error malformed_response(common::json::Error e) { return Error(Error::MalformedResponse{std::move(e)}); }
    static Error repeated_token(const std::string& token) { return Error(Error::RepeatedPageToken{token}); }
};

// The request URL's text (path, query), made as the pipeline makes it.
Result<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request);

// The prepared HTTP request (URL, body), unsent.
Result<dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service, const OperationDesc& op,
                                                  const void* request);

// Runs one operation: its reply decoded, or the control plane's error. The
// awaitable refers to `service`, `op` and `request`, which must outlive it.
asio::awaitable<Result<common::model::OwnedMessage>> run(const ServiceClientBase& service, const OperationDesc& op,
                                                        const void* request);

// Every page of a paged listing (pages without items left out), or the
// first error alone; the request's page_size is the item budget. The
// request's page token is set before each page after the first, so the
// request must outlive the awaitable.
asio::awaitable<Result<std::vector<common::model::OwnedMessage>>> gather_pages(const ServiceClientBase& service,
                                                                              const OperationDesc& op, void* request);

// The typed front door of `run`.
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

}  // namespace dezudad_control_plane_client::detail
