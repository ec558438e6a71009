// Linked into the module `_client` of a test build (SDK_BUILD_TESTS): the
// lost wake-ups counted by that module's own copy of the runtime. Each
// extension module links a copy of its own, its symbols hidden, and
// `_client` has no function that reads it, so tests read it through ctypes
// (tests/conftest.py); the module pip builds exports no such symbol.
#include <cstdint>

#include "common/runtime/runtime.hpp"

extern "C" __attribute__((visibility("default"))) std::uint64_t sdk_testing_lost_wakeups(void) {
    return common::runtime::lost_wakeups();
}
