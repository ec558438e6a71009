// The transport's result type is the project's common one.
#pragma once

#include "common/result.hpp"

namespace dezudad_http {

using common::Err;
template <class T, class E>
using Result = common::Result<T, E>;

}  // namespace dezudad_http
