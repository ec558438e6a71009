// The catalog's rows of the operation table: the REST families' one row
// shape (rest/operation.hpp) under the catalog's names. Data only:
// this header is what the generated Python method tables include.
#pragma once

#include "rest/operation.hpp"

namespace uc_client::detail {

using rest::OperationDesc;
using rest::Paging;
using rest::QueryKey;

}  // namespace uc_client::detail
