/*
 * Gives the catalog's callers compiled entry points to the shared REST pipeline. Preparing and
 * running an operation go through `Pipeline`, which is fixed to `CatalogFamily`; URL building and
 * reply decoding call the shared free functions directly and translate their errors here.
 */
#include "uc-client/pipeline.hpp"

#include "uc-client/paging.hpp"

namespace uc_client::detail {

using Pipeline = rest::Pipeline<CatalogFamily>;

// Defined here because `paging.hpp` includes `pipeline.hpp`; an inline body in the traits would
// need the include the other way round too.
CatalogFamily::Error CatalogFamily::repeated_token(const std::string& token) {
    return paging::repeated_token_error(token);
}

std::string fill_path(const OperationDesc& op, const void* request) {
    return rest::fill_path(op, request, CatalogFamily::path_names);
}

Result<common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op, const void* request) {
    auto url = rest::request_url(service, op, request, CatalogFamily::path_names);
    // The shared function reports a bare parse error, so it is wrapped to match the other catalog
    // failures.
    if (!url) return Err{CatalogFamily::malformed_url(url.error())};
    return std::move(url).value();
}

Result<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request) {
    auto href = rest::request_href(service, op, request, CatalogFamily::path_names);
    if (!href) return Err{CatalogFamily::malformed_url(href.error())};
    return std::move(href).value();
}

Result<dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service, const OperationDesc& op,
                                                  const void* request) {
    return Pipeline::prepare(service, op, request);
}

Result<common::model::OwnedMessage> decode_reply(std::string_view body, const common::model::MessageTable& reply,
                                                 bool parallel) {
    auto decoded = rest::decode_reply(body, reply, parallel);
    // A JSON error becomes the catalog's malformed-response error, keeping the decoder's error
    // inside it.
    if (!decoded) return Err{CatalogFamily::malformed_response(std::move(decoded).error())};
    return std::move(decoded).value();
}

asio::awaitable<Result<common::model::OwnedMessage>> run(const ServiceClientBase& service, const OperationDesc& op,
                                                        const void* request) {
    // Returned without being awaited, so the three references must stay valid until the caller's
    // await ends.
    return Pipeline::run(service, op, request);
}

asio::awaitable<Result<std::string>> run_body(const ServiceClientBase& service, const OperationDesc& op,
                                              const void* request) {
    return Pipeline::run_body(service, op, request);
}

}  // namespace uc_client::detail
