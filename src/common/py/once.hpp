// Process-wide slots filled once with a Python object, aware of the
// interpreter lock: a thread that finds a slot empty waits for it with the
// lock released, so the thread that fills it (which needs the lock to make
// Python objects) can always finish. In a child forked while another thread
// was filling a slot, the slot is empty and free to fill (see ForkMutex).
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

#include "common/sync/fork_mutex.hpp"

namespace common::py {

class OnceSlot {
public:
    // The held object (borrowed), or nullptr while the slot is empty.
    PyObject* peek() const { return value_.load(std::memory_order_acquire); }

    // Returns the held object (borrowed), filling the slot with `make()` when
    // it is empty. `make` runs with the interpreter lock held and returns a
    // new reference, or nullptr with a Python error set; on failure the slot
    // stays empty and the error is the result (a later call tries again).
    // Must be called with the interpreter lock held.
    template <class Make>
    PyObject* get(Make&& make) {
        if (PyObject* v = peek()) return v;
        PyThreadState* ts = PyEval_SaveThread();
        std::unique_lock lock(mutex_);
        PyEval_RestoreThread(ts);
        if (PyObject* v = peek()) return v;
        PyObject* made = make();
        if (made == nullptr) return nullptr;
        value_.store(made, std::memory_order_release);
        return made;
    }

private:
    std::atomic<PyObject*> value_{nullptr};
    common::sync::ForkMutex mutex_;
};

}  // namespace common::py
