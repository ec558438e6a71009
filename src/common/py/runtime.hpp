// A family's asynchronous runtime as the Python methods obtain it: built by
// the family's first call that needs it, shared by every call and client
// object of the family, never shut down, and refused in a process forked
// from the one that built it (its worker threads do not exist there, so a
// call would hang forever).
//
//   common::py::FamilyRuntime& catalog_runtime();   // one per family, never destroyed
//   common::runtime::Runtime* rt = catalog_runtime().get();
#pragma once

#include "common/runtime/runtime.hpp"

namespace common::py {

// How a family reports a runtime that cannot be built: the catalog raises
// ValueError with a prefix before the build error's text, the file service
// and the control plane RuntimeError with the bare text.
enum class BuildFailure { ValueErrorWithPrefix, RuntimeError };

class FamilyRuntime {
public:
    // `threads`: worker threads; 0 gives one per processor the process may
    // use (common::runtime::processors()).
    explicit constexpr FamilyRuntime(unsigned threads = 0,
                                     BuildFailure failure = BuildFailure::ValueErrorWithPrefix)
        : slot_(threads), failure_(failure) {}
    FamilyRuntime(const FamilyRuntime&) = delete;
    FamilyRuntime& operator=(const FamilyRuntime&) = delete;

    // The runtime. Call with the interpreter lock held; the lock is released
    // while the runtime is being built (or while another thread builds it).
    // Returns nullptr with the family's exception set (see BuildFailure) when
    // the runtime cannot be built (a later call tries again). In a forked child of the process that
    // built it, throws common::py::Abort, whose message names both process
    // ids; the binding turns that into its abort exception.
    common::runtime::Runtime* get();

private:
    common::runtime::RuntimeSlot slot_;
    BuildFailure failure_;
};

}  // namespace common::py
