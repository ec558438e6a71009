#include "uc-client-py/engine.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/model/types.hpp"
#include "common/py/bridge.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/py/runtime.hpp"
#include "uc-client-py/error.hpp"
#include "uc-client-py/handle.hpp"
#include "uc-client/traits.hpp"
#include "uc-proto/error.hpp"

namespace uc_client_py::engine {
namespace {

namespace m = common::model;

const m::FieldInfo& field(const Method& method, std::uint16_t index) { return method.op->request->fields[index]; }

void set_text(const Method& method, void* request, std::uint16_t index, std::string value) {
    const m::FieldInfo& f = field(method, index);
    void* p = m::field_ptr(request, f);
    if (f.presence == m::Presence::Explicit) {
        *static_cast<std::optional<std::string>*>(p) = std::move(value);
    } else {
        *static_cast<std::string*>(p) = std::move(value);
    }
}

// The text of a string field, or empty when unset.
std::string_view text_of(const void* msg, const m::FieldInfo& f) {
    const void* p = m::field_ptr(msg, f);
    if (f.type != m::FieldType::String || f.card != m::Cardinality::Singular) return {};
    if (f.presence == m::Presence::Explicit) {
        const auto& o = *static_cast<const std::optional<std::string>*>(p);
        return o ? std::string_view(*o) : std::string_view();
    }
    return *static_cast<const std::string*>(p);
}

const m::FieldInfo* find_field(const m::MessageTable& table, std::string_view name) {
    for (std::uint32_t i = 0; i < table.field_count; ++i) {
        if (table.fields[i].name == name) return &table.fields[i];
    }
    return nullptr;
}

// The policy's three path values. The stored name is read as
// "<securable type>/<securable full name>/<policy name>" (full names hold
// dots, not slashes); a part it lacks, or leaves empty, comes from the
// request's own policy record when the method takes one. A part still
// missing refuses the call before anything is sent.
bool fill_policy(const Method& method, const Handle& h, void* request) {
    const std::string& stored = h.names[0];
    std::string parts[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t slash = i < 2 ? stored.find('/', start) : std::string::npos;
        if (slash == std::string::npos) {
            parts[i] = stored.substr(start);
            start = stored.size() + 1;
            break;
        }
        parts[i] = stored.substr(start, slash - start);
        start = slash + 1;
    }
    const void* info = nullptr;
    const m::MessageTable* info_table = nullptr;
    if (const m::FieldInfo* f = find_field(*method.op->request, "policy_info");
        f != nullptr && f->type == m::FieldType::Message && f->card == m::Cardinality::Singular) {
        info = static_cast<const m::OptionalMessageStorage*>(m::field_ptr(request, *f))->ptr;
        info_table = f->message;
    }
    for (std::uint8_t i = 0; i < method.bound_count && i < 3; ++i) {
        const m::FieldInfo& target = field(method, method.bound[i]);
        std::string value = parts[i];
        if (value.empty() && info != nullptr) {
            if (const m::FieldInfo* from = find_field(*info_table, target.name)) value = std::string(text_of(info, *from));
        }
        if (value.empty()) {
            std::string expected = method.bound_count == 2
                                       ? "`<securable type>/<securable full name>`"
                                       : "`<securable type>/<securable full name>/<policy name>`";
            std::string message = "policy name `" + stored + "` lacks the " + std::string(target.name) +
                                  "; expected " + expected;
            if (info_table != nullptr) message += " or a policy_info that carries it";
            into_py_err(error::PyUnityCatalogError::Proto{uc_proto::error::Error::invalid_argument(std::move(message))});
            return false;
        }
        set_text(method, request, method.bound[i], std::move(value));
    }
    return true;
}

bool fill_bound(const Method& method, const Handle& h, void* request) {
    if (method.bound_count == 0) return true;
    switch (h.shape) {
        case Shape::Root: return true;
        case Shape::One:
            for (std::uint8_t i = 0; i < method.bound_count; ++i) set_text(method, request, method.bound[i], h.names[0]);
            return true;
        case Shape::Two:
        case Shape::Three: {
            const int parts = h.shape == Shape::Two ? 2 : 3;
            if (method.bound_count == 1) {
                std::string full = h.names[0];
                for (int i = 1; i < parts; ++i) {
                    full += '.';
                    full += h.names[i];
                }
                set_text(method, request, method.bound[0], std::move(full));
                return true;
            }
            for (std::uint8_t i = 0; i < method.bound_count && i < parts; ++i) {
                set_text(method, request, method.bound[i], h.names[i]);
            }
            return true;
        }
        case Shape::Policy: return fill_policy(method, h, request);
    }
    return true;
}

// Runs the filled request's operation on the catalog runtime, the
// interpreter lock released, and makes the Python result.
PyObject* run(const Method& method, const Handle& h, m::OwnedMessage request) {
    common::runtime::Runtime* rt = family_runtime().get();
    if (rt == nullptr) return nullptr;  // the request is dropped unsent
    const rest::OperationDesc& op = *method.op;
    const rest::ServiceClientBase& service = h.service;
    if (op.paging != nullptr) {
        // A listing: every item of every page (up to the request's
        // `max_results`), each moved once, from its page's list straight
        // into its Python object.
        auto pages = common::py::run_blocking(
            *rt, [&] { return uc_client::detail::Rest::gather_pages(service, op, request.get()); });
        if (!pages) return error::into_py_err(error::PyUnityCatalogError::Client{std::move(pages).error()});
        return common::py::wrap_items(std::move(pages).value(), op.reply->fields[op.paging->items]);
    }
    // The request outlives the blocking run: the operation refers to it.
    auto reply =
        common::py::run_blocking(*rt, [&] { return uc_client::detail::Rest::run(service, op, request.get()); });
    if (!reply) return error::into_py_err(error::PyUnityCatalogError::Client{std::move(reply).error()});
    if (reply.value().empty()) Py_RETURN_NONE;
    return common::py::wrap_reply(std::move(reply).value());
}

PyObject* call_unguarded(const Method& method, PyObject* self, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames) {
    m::OwnedMessage request = common::py::bind_request(method.params, *method.op->request, args, nargsf, kwnames);
    if (request.empty()) return nullptr;
    const Handle& h = handle_of(self);
    if (!fill_bound(method, h, request.get())) return nullptr;
    return run(method, h, std::move(request));
}

}  // namespace

PyObject* call(const Method& method, PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return call_unguarded(method, self, args, nargsf, kwnames);
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

common::py::FamilyRuntime& family_runtime() {
    // Never destroyed: calls may still run while the interpreter exits.
    static common::py::FamilyRuntime* const runtime = new common::py::FamilyRuntime(0);
    return *runtime;
}

const MethodSet* methods_of(const char* cls) {
    for (std::size_t i = 0; i < method_set_count; ++i) {
        if (std::strcmp(method_sets[i].cls, cls) == 0) return &method_sets[i];
    }
    return nullptr;
}

}  // namespace uc_client_py::engine
