// The body of the REST families' Python method engine (py_method.hpp). A
// family's binding includes it once, beside its traits P, and instantiates
// the engine there:
//
//   template PyObject* rest::py::call<Traits>(const rest::py::Method&, PyObject*, PyObject* const*, size_t,
//                                             PyObject*);
#pragma once

#include <Python.h>

#include <utility>

#include "common/model/owned.hpp"
#include "common/py/bridge.hpp"
#include "common/py/method.hpp"
#include "common/py/module.hpp"
#include "common/py/runtime.hpp"
#include "rest/pipeline.hpp"
#include "rest/py_method.hpp"

namespace rest::py {

namespace engine_detail {

// Runs the filled request's operation on the family's runtime, the
// interpreter lock released, and makes the Python result.
template <class P>
PyObject* run(const Method& method, PyObject* self, common::model::OwnedMessage request) {
    common::runtime::Runtime* rt = P::runtime().get();
    if (rt == nullptr) return nullptr;  // the request is dropped unsent
    const OperationDesc& op = *method.op;
    const ServiceClientBase& service = P::service(self);
    if (op.paging != nullptr) {
        // A listing: every item of every page (up to the request's budget),
        // each moved once, from its page's list straight into its Python
        // object.
        auto pages =
            common::py::run_blocking(*rt, [&] { return P::Rest::gather_pages(service, op, request.get()); });
        if (!pages) return P::raise(std::move(pages).error());
        return common::py::wrap_items(std::move(pages).value(), op.reply->fields[op.paging->items]);
    }
    // The request outlives the blocking run: the operation refers to it.
    auto reply = common::py::run_blocking(*rt, [&] { return P::Rest::run(service, op, request.get()); });
    if (!reply) return P::raise(std::move(reply).error());
    if (reply.value().empty()) Py_RETURN_NONE;
    return common::py::wrap_reply(std::move(reply).value());
}

}  // namespace engine_detail

template <class P>
PyObject* call(const Method& method, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        common::model::OwnedMessage request =
            common::py::bind_request(method.params, *method.op->request, args, nargsf, kwnames);
        if (request.empty()) return nullptr;
        if (method.bound_count != 0 && !P::fill_bound(method, self, request.get())) return nullptr;
        return engine_detail::run<P>(method, self, std::move(request));
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

}  // namespace rest::py
