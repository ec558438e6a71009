#include "common/py/runtime.hpp"

#include <Python.h>

#include <unistd.h>

#include <string>

#include "common/py/module.hpp"

namespace common::py {
namespace {

[[noreturn]] void refuse_fork(const common::runtime::Runtime& rt) {
    throw Abort("Forked process detected: the current process id is " + std::to_string(::getpid()) +
                " but the asynchronous runtime was created by process id " + std::to_string(rt.pid()) +
                ". The asynchronous runtime does not support forked processes. If you see this while "
                "using Python multiprocessing, use the \"spawn\" or \"forkserver\" start method.");
}

}  // namespace

common::runtime::Runtime* FamilyRuntime::get() {
    // The process id is recorded by the runtime itself, together with a
    // successful build only.
    if (common::runtime::Runtime* rt = slot_.peek()) {
        if (rt->forked()) refuse_fork(*rt);
        return rt;
    }
    std::string error;
    // Building starts threads and waits on the slot's mutex: never with the
    // interpreter lock held, so a thread that waits for the build cannot
    // block one that needs the lock.
    PyThreadState* ts = PyEval_SaveThread();
    common::runtime::Runtime* rt = slot_.get(&error);
    PyEval_RestoreThread(ts);
    if (rt == nullptr) {
        if (failure_ == BuildFailure::RuntimeError) {
            PyErr_SetString(PyExc_RuntimeError, error.c_str());
        } else {
            PyErr_Format(PyExc_ValueError, "Failed to create the asynchronous runtime: %s", error.c_str());
        }
        return nullptr;
    }
    if (rt->forked()) refuse_fork(*rt);
    return rt;
}

}  // namespace common::py
