// The connection type of a Python "ConnectionType" object as a model value.
#pragma once

#include <cstdint>

#include "uc/uc/connections/v1/connections.gen.hpp"

namespace uc_proto {

// The Python enum class carries only declared numbers: a declared number
// other than 0 gives that value, anything else CONNECTION_TYPE_UNSPECIFIED.
// Cannot fail.
connections::v1::ConnectionType connection_type_from_py(std::int32_t number);

}  // namespace uc_proto
