// The control plane's rows of the operation table: the REST families' one
// row shape (rest/operation.hpp) under the control plane's names.
#pragma once

#include "rest/operation.hpp"

namespace dezudad_control_plane_client::detail {

using rest::OperationDesc;
using rest::Paging;
using rest::QueryKey;

}  // namespace dezudad_control_plane_client::detail
