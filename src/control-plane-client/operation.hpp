// The control plane's rows of the operation table: the REST families' one
// row shape (common/rest/operation.hpp) under the control plane's names.
#pragma once

#include "common/rest/operation.hpp"

namespace dezudad_control_plane_client::detail {

using common::rest::OperationDesc;
using common::rest::Paging;
using common::rest::QueryKey;

}  // namespace dezudad_control_plane_client::detail
