/*
 * Connects the catalog's client objects to the shared REST method engine through `Traits`, which
 * supplies the runtime, the service behind a client object, the conversion of errors to Python
 * exceptions and the request fields taken from the object's own names. `fill_bound` chooses by the
 * handle's shape how the stored names map to the fields a method binds, and hands policies to
 * `fill_policy`, the one path that can refuse a call. A refusal returns false with the Python
 * error already set and the request perhaps partly filled, so such a request must not be sent.
 */
#include "uc-client-py/engine.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/model/types.hpp"
#include "common/py/runtime.hpp"
#include "rest/py_engine.hpp"
#include "uc-client-py/error.hpp"
#include "uc-client-py/handle.hpp"
#include "uc-client/traits.hpp"
#include "uc-proto/error.hpp"

namespace uc_client_py::engine {

// The catalog's side of the one engine (rest/py_method.hpp).
struct Traits {
    using Rest = uc_client::detail::Rest;
    static common::py::FamilyRuntime& runtime() { return family_runtime(); }
    static const rest::ServiceClientBase& service(PyObject* self) { return handle_of(self).service; }
    static bool fill_bound(const rest::py::Method& method, PyObject* self, void* request);
    // Wrapping the error as `Client` lets `into_py_err` pick the class by API error kind; the null
    // result is the usual Python sign of failure.
    static PyObject* raise(uc_client::error::Error&& e) {
        return error::into_py_err(error::PyUnityCatalogError::Client{std::move(e)});
    }
};

namespace {

namespace m = common::model;
using rest::py::Method;

// `index` is a position in the method's request table and is not range-checked here.
const m::FieldInfo& field(const Method& method, std::uint16_t index) { return method.op->request->fields[index]; }

void set_text(const Method& method, void* request, std::uint16_t index, std::string value) {
    common::py::set_text(*method.op->request, index, request, std::move(value));
}

// The text of a string field, or empty when unset.
std::string_view text_of(const void* msg, const m::FieldInfo& f) {
    const void* p = m::field_ptr(msg, f);
    // The casts below hold for a singular string field alone, so any other type or cardinality
    // yields an empty view first.
    if (f.type != m::FieldType::String || f.card != m::Cardinality::Singular) return {};
    // A field with explicit presence is stored as an optional string, others as a plain string;
    // reading one as the other would be undefined. The view points into the message, so copy it
    // before the message changes.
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
        // The last part takes the whole remainder, so `table/main.sales.orders/mask` gives
        // `table`, `main.sales.orders` and `mask`, while `a/b/c/d` gives `c/d` as its third part.
        // With just `table`, the other two parts stay empty.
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
        // The pointer is null when the caller gave no policy record; `info_table` is still set
        // then, which keeps the hint in the error message below.
        info = static_cast<const m::OptionalMessageStorage*>(m::field_ptr(request, *f))->ptr;
        info_table = f->message;
    }
    // A method may bind just the first two parts; a missing policy name is then no error, because
    // the third part is not looked at.
    for (std::uint8_t i = 0; i < method.bound_count && i < 3; ++i) {
        const m::FieldInfo& target = field(method, method.bound[i]);
        std::string value = parts[i];
        // The stored name wins, and the record is asked only for a part that is empty, by a field
        // of the same name as the request field. A record without such a field leaves the value
        // empty and leads to the refusal.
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

}  // namespace

bool Traits::fill_bound(const Method& method, PyObject* self, void* request) {
    const Handle& h = handle_of(self);
    switch (h.shape) {
        case Shape::Root: return true;
        case Shape::One:
            // Each bound field receives the same single name.
            for (std::uint8_t i = 0; i < method.bound_count; ++i) set_text(method, request, method.bound[i], h.names[0]);
            return true;
        case Shape::Two:
        case Shape::Three: {
            const int parts = h.shape == Shape::Two ? 2 : 3;
            // A single bound field takes the full dotted name: `main`, `sales` and `orders` become
            // `main.sales.orders`. With several bound fields, each takes one part in order, and
            // the `i < parts` limit keeps a two-part handle from reading a third name.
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

// The first call creates the runtime, and the language guarantees one initialisation even when
// threads race here; later calls return the same object.
common::py::FamilyRuntime& family_runtime() {
    // Never destroyed: calls may still run while the interpreter exits.
    static common::py::FamilyRuntime* const runtime = new common::py::FamilyRuntime(0);
    return *runtime;
}

}  // namespace uc_client_py::engine

// The engine, compiled once for the catalog.
template PyObject* rest::py::call<uc_client_py::engine::Traits>(const rest::py::Method&, PyObject*, PyObject* const*,
                                                                size_t, PyObject*);
