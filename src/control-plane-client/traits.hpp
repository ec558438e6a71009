// The control plane's traits over the REST families' one pipeline
// (rest/pipeline.hpp, paging.hpp): its error value; resource names are
// hierarchical ("workflows/abc"), so each "/"-separated piece is
// percent-encoded and the "/" kept (a name never moves a call to another
// path or into the query); a listing's first page goes out with the request
// as the caller made it. The pipeline is instantiated for them once, in
// traits.cpp; the typed front doors run operations through `detail::Rest`.
#pragma once

#include <string>
#include <utility>

#include "control-plane-client/error.hpp"
#include "http/cloud_client.hpp"
#include "rest/pipeline.hpp"

namespace dezudad_control_plane_client::detail {

struct ControlPlaneFamily : rest::CommonFailures<error::Error> {
    static constexpr rest::PathNames path_names = rest::PathNames::Hierarchical;
    static constexpr bool first_page_keeps_token = true;
    static Error unwritable_body(std::string text) { return Error(Error::InvalidRequest{std::move(text)}); }
    // The transport's own error value, as its `send` gives it.
    static Error send_failed(dezudad_http::SendRawError e);
    static Error body_failed(dezudad_http::HttpError e) { return Error(Error::Request{std::move(e)}); }
    static Error repeated_token(const std::string& token) { return Error(Error::RepeatedPageToken{token}); }
};

using Rest = rest::Pipeline<ControlPlaneFamily>;

}  // namespace dezudad_control_plane_client::detail

extern template struct rest::Pipeline<dezudad_control_plane_client::detail::ControlPlaneFamily>;
