// The catalog's traits over the REST families' one pipeline
// (rest/pipeline.hpp): the catalog's error value, names encoded as one path
// segment, a listing's first page sent without a page token. The pipeline
// is instantiated for them once, in traits.cpp; the catalog's typed front
// doors (the generated per-service clients and request builders, the
// hand-written clients) and its Python methods run operations through
// `detail::Rest`.
#pragma once

#include <string>
#include <utility>

#include "http/cloud_client.hpp"
#include "rest/pipeline.hpp"
#include "uc-client/error.hpp"

namespace uc_client::detail {

struct CatalogFamily : rest::CommonFailures<error::Error> {
    static constexpr rest::PathNames path_names = rest::PathNames::Segment;
    static constexpr bool first_page_keeps_token = false;
    static Error unwritable_body(std::string text) { return Error::generic(std::move(text)); }
    // A failure with an HTTP status is decoded as a catalog error reply.
    static Error send_failed(dezudad_http::SendRawError e) { return Error::from_api_send(std::move(e)); }
    static Error body_failed(dezudad_http::HttpError e) { return Error(Error::RequestError{std::move(e)}); }
    // A `Generic` error naming the token.
    static Error repeated_token(const std::string& token);
};

using Rest = rest::Pipeline<CatalogFamily>;

}  // namespace uc_client::detail

extern template struct rest::Pipeline<uc_client::detail::CatalogFamily>;
