// The control plane's client classes: "ExecutionClient" and the three
// resource clients it hands out. Every class has one shape (an object
// holding the per-service client's base URL and transport client, and a
// resource client's name); what differs is a row of the class table: name,
// documentation, whether it is built from `(base_url, token=None)`, and its
// method order. The I/O methods are generated rows (engine.hpp) run by the
// REST families' one engine with the traits below; the three accessors send
// nothing and are a small table here.
#include "control-plane-client-py/client.hpp"

#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/py/once.hpp"
#include "common/py/runtime.hpp"
#include "common/url/url.hpp"
#include "control-plane-client-py/engine.hpp"
#include "control-plane-client-py/error.hpp"
#include "control-plane-client/traits.hpp"
#include "rest/py_engine.hpp"

namespace dezudad_control_plane_client_py::client {
namespace {

namespace py = common::py;

// What every client object holds, set when it is made and never changed (so
// calls from several threads need no lock): the base URL and transport
// client, and a resource client's name, exactly as given.
struct ClientObject {
    PyObject_HEAD
    rest::ServiceClientBase service;
    std::string name;
};

ClientObject& object_of(PyObject* self) { return *reinterpret_cast<ClientObject*>(self); }

}  // namespace
}  // namespace dezudad_control_plane_client_py::client

namespace control_plane_py::engine {

// The control plane's side of the one engine (rest/py_method.hpp): a
// resource client's name fills every field a method takes from it.
struct Traits {
    using Rest = dezudad_control_plane_client::detail::Rest;
    static common::py::FamilyRuntime& runtime() { return dezudad_control_plane_client_py::client::family_runtime(); }
    static const rest::ServiceClientBase& service(PyObject* self) {
        return dezudad_control_plane_client_py::client::object_of(self).service;
    }
    static bool fill_bound(const rest::py::Method& method, PyObject* self, void* request) {
        const std::string& name = dezudad_control_plane_client_py::client::object_of(self).name;
        for (std::uint8_t i = 0; i < method.bound_count; ++i) {
            common::py::set_text(*method.op->request, method.bound[i], request, name);
        }
        return true;
    }
    static PyObject* raise(dezudad_control_plane_client::error::Error&& e) {
        return dezudad_control_plane_client_py::error::raise(e);
    }
};

}  // namespace control_plane_py::engine

// The engine, compiled once for the control plane.
template PyObject* rest::py::call<control_plane_py::engine::Traits>(const rest::py::Method&, PyObject*,
                                                                    PyObject* const*, size_t, PyObject*);

namespace dezudad_control_plane_client_py::client {
namespace {

enum ClassId { kContainerImage, kEnvironment, kWorkflow, kExecution, kClassCount };

// "ExecutionClient"'s three accessors: the resource client of one name.
struct Accessor {
    const char* name;
    const char* doc;
    py::Signature signature;
    ClassId target;
};

const char* const kWorkflowName[] = {"workflow_name"};
const char* const kEnvironmentName[] = {"environment_name"};
const char* const kContainerImageName[] = {"container_image_name"};

// The signatures live as long as the process: the binder interns their
// names once, on first use.
const Accessor kAccessors[] = {
    {"container_image", "container_image($self, container_image_name)\n--\n\n",
     {"ExecutionClient.container_image", kContainerImageName, 1, 1}, kContainerImage},
    {"environment", "environment($self, environment_name)\n--\n\n",
     {"ExecutionClient.environment", kEnvironmentName, 1, 1}, kEnvironment},
    {"workflow", "workflow($self, workflow_name)\n--\n\n", {"ExecutionClient.workflow", kWorkflowName, 1, 1},
     kWorkflow},
};

// "ExecutionClient"'s methods in the class's order.
const char* const kExecutionOrder[] = {
    "build_container_image", "list_container_images", "build_environment", "list_environments", "create_workflow",
    "list_workflows",        "container_image",       "environment",       "workflow",
};

struct ClassDesc {
    const char* qualified;
    const char* doc;          // nullptr: none
    bool constructible;       // built from (base_url, token=None)
    const char* const* order;  // method names in the class's order; nullptr: the generated order
    std::size_t order_count;
    py::OnceSlot type;
};

ClassDesc kClasses[kClassCount] = {
    {"builtins.ContainerImageClient", nullptr, false, nullptr, 0, {}},
    {"builtins.EnvironmentClient", nullptr, false, nullptr, 0, {}},
    {"builtins.WorkflowClient", nullptr, false, nullptr, 0, {}},
    {"builtins.ExecutionClient", "ExecutionClient(base_url, token=None)\n--\n\n", true, kExecutionOrder,
     std::size(kExecutionOrder), {}},
};

const char* short_name(const ClassDesc& c) { return std::strrchr(c.qualified, '.') + 1; }

void client_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    object_of(self).~ClientObject();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A new object of `type` holding `service` and `name`. New reference, or nullptr.
PyObject* make_object(PyObject* type, rest::ServiceClientBase service, std::string name) {
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) return nullptr;
    ClientObject& o = object_of(obj);
    try {
        new (&o.service) rest::ServiceClientBase(std::move(service));
    } catch (...) {
        tp->tp_free(obj);
        Py_DECREF(tp);
        throw;
    }
    new (&o.name) std::string(std::move(name));
    return obj;
}

PyObject* type_of(ClassId id);

// The accessors send nothing and hold the interpreter lock throughout.
PyObject* run_accessor(const Accessor& a, PyObject* self, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    PyObject* bound[1];
    if (!py::bind(a.signature, args, nargs, kwnames, bound)) return nullptr;
    std::string name;
    if (!py::from_py(bound[0], name)) {
        py::name_argument_error(a.signature.names[0]);
        return nullptr;
    }
    return make_object(type_of(a.target), object_of(self).service, std::move(name));
}
constexpr auto kAccessorEntries = py::row_entries<kAccessors, run_accessor>();

const char* const kConstructor[] = {"base_url", "token"};

// `ExecutionClient(base_url, token=None)`: the transport client first, then
// the base URL parsed as an absolute URL (ControlPlaneError with the
// parser's text alone), then the trailing-slash rule. Sends nothing.
PyObject* execution_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        static py::Signature sig{"ExecutionClient.__new__", kConstructor, 2, 1};
        PyObject* bound[2];
        if (!py::bind(sig, args, kwargs, bound)) return nullptr;
        std::string base_url;
        if (!py::from_py(bound[0], base_url)) {
            py::name_argument_error("base_url");
            return nullptr;
        }
        std::optional<std::string> token;
        if (bound[1] != nullptr && bound[1] != Py_None && !py::from_py(bound[1], token.emplace())) {
            py::name_argument_error("token");
            return nullptr;
        }
        dezudad_http::CloudClient cloud = token ? dezudad_http::CloudClient::new_with_token(std::move(*token))
                                                : dezudad_http::CloudClient::new_unauthenticated();
        auto url = common::url::Url::parse(base_url);
        if (!url) return error::exception_class.raise(common::url::error_text(url.error()));
        return make_object(reinterpret_cast<PyObject*>(type),
                           rest::ServiceClientBase(std::move(cloud), std::move(url).value()), std::string());
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

PyObject* make_type(ClassId id) {
    ClassDesc& c = kClasses[id];
    // The method table: the generated methods and the class's accessors, in
    // the class's order.
    std::vector<PyMethodDef> defs;
    std::vector<PyMethodDef> generated;
    if (const py::MethodSet* set = py::methods_of(control_plane_py::engine::method_sets,
                                                  control_plane_py::engine::method_set_count, short_name(c))) {
        generated.assign(set->methods, set->methods + set->count);
    }
    if (id == kExecution) {
        for (std::size_t i = 0; i < std::size(kAccessors); ++i) {
            generated.push_back(PyMethodDef{
                kAccessors[i].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kAccessorEntries[i])),
                METH_FASTCALL | METH_KEYWORDS, kAccessors[i].doc});
        }
    }
    for (std::size_t i = 0; i < c.order_count; ++i) {
        for (auto it = generated.begin(); it != generated.end(); ++it) {
            if (std::strcmp(it->ml_name, c.order[i]) == 0) {
                defs.push_back(*it);
                generated.erase(it);
                break;
            }
        }
    }
    defs.insert(defs.end(), generated.begin(), generated.end());
    return py::make_client_class({c.qualified, c.doc, static_cast<int>(sizeof(ClientObject)), &client_dealloc,
                                  c.constructible ? &execution_new : nullptr},
                                 defs);
}

PyObject* type_of(ClassId id) {
    ClassDesc& c = kClasses[id];
    if (PyObject* t = c.type.peek()) return t;
    return c.type.get([id] { return make_type(id); });
}

}  // namespace

common::py::FamilyRuntime& family_runtime() {
    // Never destroyed: calls may still run while the interpreter exits.
    static common::py::FamilyRuntime* const runtime =
        new common::py::FamilyRuntime(0, common::py::BuildFailure::RuntimeError);
    return *runtime;
}

bool register_classes(PyObject* module) {
    try {
        for (int id = 0; id < kClassCount; ++id) {
            PyObject* tp = type_of(static_cast<ClassId>(id));
            if (tp == nullptr || !py::add(module, short_name(kClasses[id]), tp)) return false;
        }
        return true;
    } catch (...) {
        py::raise_from_current_exception();
        return false;
    }
}

}  // namespace dezudad_control_plane_client_py::client
