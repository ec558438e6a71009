// The catalog family's model and enum classes (generated from the schema).
#pragma once

#include "common/py/registry.hpp"

namespace uc_client_py::classes {

// Every catalog model and enum class, and the ones the module carries in
// their registration order (after the exceptions, before the clients).
extern const common::py::ClassSet classes;

}  // namespace uc_client_py::classes
