// The catalog's rows of the operation table: the REST families' one row
// shape (common/rest/operation.hpp) under the catalog's names. Data only:
// this header is what the generated Python method tables include.
#pragma once

#include "common/rest/operation.hpp"

namespace uc_client::detail {

using common::rest::OperationDesc;
using common::rest::Paging;
using common::rest::QueryKey;

}  // namespace uc_client::detail
