// The URL code's result type is the project's common one.
#pragma once

#include "common/result.hpp"

namespace common::url {

using common::Err;
template <class T, class E>
using Result = common::Result<T, E>;

}  // namespace common::url
