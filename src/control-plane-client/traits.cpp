/*
 * Builds the control plane's one instantiation of the REST pipeline and maps failed sends to its
 * error value.
 */
#include "control-plane-client/traits.hpp"

#include "rest/paging.hpp"

template struct rest::Pipeline<dezudad_control_plane_client::detail::ControlPlaneFamily>;

namespace dezudad_control_plane_client::detail {

ControlPlaneFamily::Error ControlPlaneFamily::send_failed(dezudad_http::SendRawError e) {
    // A retry failure is unwrapped first, so either kind reaches the caller as Error::Http.
    if (auto* retry = std::get_if<dezudad_http::retry::Error>(&e)) return Error(Error::Http{std::move(*retry).error()});
    return Error(Error::Http{std::get<dezudad_http::error::Error>(std::move(e))});
}

}  // namespace dezudad_control_plane_client::detail
