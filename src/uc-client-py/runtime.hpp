// The catalog family's asynchronous runtime: built by the first catalog call
// that needs it, shared by every call and client object, never shut down,
// and refused in a process forked from the one that built it (its worker
// threads do not exist there, so a call would hang forever).
#pragma once

#include "common/runtime/runtime.hpp"

namespace uc_client_py::runtime {

// The catalog runtime. Call with the interpreter lock held; the lock is
// released while the runtime is being built (or while another thread builds
// it). Returns nullptr with a ValueError set when the runtime cannot be
// built (a later call tries again). In a forked child of the process that
// built it, throws common::py::Abort, whose message names both process ids;
// the binding turns that into its abort exception.
common::runtime::Runtime* get_runtime();

// The runtime if it has been built in this process, without building it.
common::runtime::Runtime* peek_runtime();

}  // namespace uc_client_py::runtime
