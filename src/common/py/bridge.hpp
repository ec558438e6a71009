// The blocking bridge: every Python method that talks to a server runs its
// exchange here. With the interpreter lock held on entry and on return,
// `run_blocking` releases the lock, makes the task and runs it to completion
// on the family's runtime, then takes the lock back. Nothing in between
// touches a Python object; the caller makes the Python result or raises the
// mapped exception afterwards.
//
//   common::runtime::Runtime* rt = family_runtime.get();
//   if (!rt) return nullptr;                              // ValueError is set
//   auto result = common::py::run_blocking(*rt, [&] { return operation(...); });
//
// A C++ exception from the run (for one, a call made from one of the
// runtime's own threads) leaves the bridge with the lock held again; the
// method's entry point turns it into the abort exception.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/runtime/runtime.hpp"

namespace common::py {

namespace detail {
template <class A>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
    using type = T;
};
}  // namespace detail

// Runs the task that `make_task()` returns (an asio::awaitable<T>) on the
// runtime with the interpreter lock released, and returns its value.
// `make_task` itself runs without the lock too: it must not touch Python.
template <class MakeTask>
auto run_blocking(common::runtime::Runtime& rt, MakeTask&& make_task) ->
    typename detail::AwaitableValue<std::invoke_result_t<MakeTask&>>::type {
    using T = typename detail::AwaitableValue<std::invoke_result_t<MakeTask&>>::type;
    std::optional<T> out;
    std::exception_ptr failure;
    PyThreadState* ts = PyEval_SaveThread();
    try {
        common::runtime::run_blocking_into(rt, make_task(), out);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must keep unwinding; the thread is going away.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(ts);
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace common::py
