// The blocking bridge: every catalog method that talks to the server runs
// its exchange here. With the interpreter lock held on entry and on return,
// `run_blocking` releases the lock, makes the task and runs it to completion
// on the catalog runtime, then takes the lock back. Nothing in between
// touches a Python object; the caller makes the Python result or raises the
// mapped exception afterwards.
//
//   auto* rt = uc_client_py::runtime::get_runtime();
//   if (!rt) return nullptr;                       // ValueError is set
//   auto result = uc_client_py::bridge::send_blocking(*rt, std::move(builder));
//   // result: uc_client::Result<Builder::Output> (a reply, Nothing, or for a
//   // paged listing every item of every page, gathered up to `max_results`)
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
#include "uc-client/paging.hpp"

namespace uc_client_py::bridge {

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

// Sends a request builder (consumed): the operation's result, or for a list
// builder every item of every page (the page-gathering future; its item
// budget is the builder's `max_results`).
template <class Builder>
auto send_blocking(common::runtime::Runtime& rt, Builder builder) {
    return run_blocking(rt, [&builder] { return std::move(builder).send(); });
}

// Gathers every item of every page of a list builder (consumed), with an
// item limit given apart from the request (normally its `max_results`).
template <class ListBuilder>
auto gather_blocking(common::runtime::Runtime& rt, ListBuilder builder, std::optional<std::int32_t> limit) {
    return run_blocking(rt, [&builder, limit] { return uc_client::paging::gather(std::move(builder), limit); });
}

}  // namespace uc_client_py::bridge
