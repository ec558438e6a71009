// The end of every catalog I/O method: with its request builder complete,
// obtain the family runtime, run the builder to completion with the
// interpreter lock released, and make the Python result (a model object, a
// list of them, or None) or raise the mapped exception. Included by the
// generated methods only (it pulls in the builders' coroutine machinery).
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "common/py/model.hpp"
#include "uc-client-py/bridge.hpp"
#include "uc-client-py/engine.hpp"
#include "uc-client-py/error.hpp"
#include "uc-client-py/runtime.hpp"
#include "uc-client/error.hpp"

namespace uc_client_py::engine {

template <class Builder>
PyObject* send(Builder builder) {
    common::runtime::Runtime* rt = runtime::get_runtime();
    if (rt == nullptr) return nullptr;  // the builder is dropped unsent
    if constexpr (uc_client::paging::ListBuilder<Builder>) {
        // A listing: every item of every page (up to the builder's
        // `max_results`), each moved once, from its page's list straight
        // into its Python object.
        auto lists = bridge::run_blocking(*rt, [&builder] {
            return uc_client::paging::gather_page_lists(uc_client::paging::PageStream<Builder>(std::move(builder)));
        });
        if (!lists) {
            return error::into_py_err(error::PyUnityCatalogError::Client{std::move(lists).error()});
        }
        return common::py::wrap_lists(std::move(lists).value());
    } else {
        // The builder outlives the blocking run: the operation refers to it.
        auto result = bridge::run_blocking(*rt, [&builder] { return builder.send_ref(); });
        if (!result) {
            return error::into_py_err(error::PyUnityCatalogError::Client{std::move(result).error()});
        }
        using Output = typename Builder::Output;
        if constexpr (std::is_same_v<Output, uc_client::Nothing>) {
            Py_RETURN_NONE;
        } else {
            return common::py::wrap(std::move(result).value());
        }
    }
}

}  // namespace uc_client_py::engine
