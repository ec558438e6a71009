/*
 * Instantiates the shared REST pipeline for the control plane behind plain functions that take the
 * request as an untyped pointer, so `op` must describe that request's type.
 */
#include "control-plane-client/pipeline.hpp"

#include "rest/paging.hpp"

namespace dezudad_control_plane_client::detail {

using Pipeline = rest::Pipeline<ControlPlaneFamily>;

// Both cases end as `Http`: a retry error is unwrapped to the error it carries, and `std::get`
// would throw on a third alternative.
ControlPlaneFamily::Error ControlPlaneFamily::send_failed(dezudad_http::SendRawError e) {
    // The transport's own error value, as its `send` gives it.
    if (auto* retry = std::get_if<dezudad_http::retry::Error>(&e)) return Error(Error::Http{std::move(*retry).error()});
    return Error(Error::Http{std::get<dezudad_http::error::Error>(std::move(e))});
}

Result<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request) {
    auto href = rest::request_href(service, op, request, ControlPlaneFamily::path_names);
    if (!href) return Err{ControlPlaneFamily::malformed_url(href.error())};
    return std::move(href).value();
}

Result<dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service, const OperationDesc& op,
                                                  const void* request) {
    return Pipeline::prepare(service, op, request);
}

// Not a coroutine itself; the caller keeps the request alive until the awaitable finishes, as
// `send_owned` does by holding the builder in its frame.
asio::awaitable<Result<common::model::OwnedMessage>> run(const ServiceClientBase& service, const OperationDesc& op,
                                                        const void* request) {
    return Pipeline::run(service, op, request);
}

// Pages come back type-erased; `gather_owned` casts each to its `Page` type.
asio::awaitable<Result<std::vector<common::model::OwnedMessage>>> gather_pages(const ServiceClientBase& service,
                                                                              const OperationDesc& op, void* request) {
    return rest::gather_pages<ControlPlaneFamily>(service, op, request);
}

}  // namespace dezudad_control_plane_client::detail
