#include "control-plane-client-py/client.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/py/args.hpp"
#include "common/py/bridge.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/py/once.hpp"
#include "common/py/runtime.hpp"
#include "control-plane-client-py/classes.hpp"
#include "control-plane-client-py/error.hpp"
#include "control-plane-client/client.hpp"

namespace dezudad_control_plane_client_py::client {
namespace {

namespace cp = dezudad_control_plane_client;
namespace py = common::py;

// Every object holds one native value, set when it is made and never
// changed, so calls from several threads need no lock.
template <class Native>
struct Object {
    PyObject_HEAD
    Native native;
};

using ExecutionObject = Object<cp::ExecutionClient>;
using WorkflowObject = Object<cp::WorkflowClient>;
using EnvironmentObject = Object<cp::EnvironmentClient>;
using ContainerImageObject = Object<cp::ContainerImageClient>;

template <class Native>
const Native& native_of(PyObject* self) {
    return reinterpret_cast<Object<Native>*>(self)->native;
}

template <class Native>
void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<Object<Native>*>(self)->native.~Native();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A new object of `tp` holding `native`. New reference, or nullptr.
template <class Native>
PyObject* make_object(PyObject* type, Native&& native) {
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (obj == nullptr) return nullptr;
    try {
        new (&reinterpret_cast<Object<Native>*>(obj)->native) Native(std::move(native));
    } catch (...) {
        tp->tp_free(obj);
        Py_DECREF(tp);
        throw;
    }
    return obj;
}

// Runs a builder's `send()` on the family's runtime with the interpreter
// lock released, and makes the Python result of what it gives (a message,
// or a listing's every item) or raises ControlPlaneError.
template <class Builder>
PyObject* run(Builder builder) {
    common::runtime::Runtime* rt = family_runtime().get();
    if (rt == nullptr) return nullptr;  // RuntimeError is set; the builder is dropped unsent
    auto result = py::run_blocking(*rt, [&] { return std::move(builder).send(); });
    if (!result) return error::raise(result.error());
    if constexpr (requires { typename Builder::Item; }) {
        return classes::to_python_list(std::move(result).value());
    } else {
        return classes::to_python(std::move(result).value());
    }
}

// The entry of every method: C++ exceptions never reach the interpreter.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

// Binds the arguments of one method (all positional-or-keyword).
struct Params {
    py::Signature sig;
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
        return py::bind(sig, args, static_cast<size_t>(nargs), kwnames, out);
    }
};

bool text_arg(PyObject* value, const char* name, std::string& out) {
    return py::from_py(value, out) || py::name_argument_error(name);
}

// An optional int32 argument: absent or None leaves it unset.
bool page_size_arg(PyObject* value, std::optional<std::int32_t>& out) {
    if (value == nullptr || value == Py_None) return true;
    std::int32_t v = 0;
    if (!py::from_py(value, v)) return py::name_argument_error("page_size");
    out = v;
    return true;
}

template <class Builder>
Builder with_page_size(Builder builder, std::optional<std::int32_t> page_size) {
    builder.request.page_size = page_size;
    return builder;
}

// --- the classes ----------------------------------------------------------------------

enum ClassId { kContainerImage, kEnvironment, kWorkflow, kExecution, kClassCount };

py::OnceSlot type_slots[kClassCount];
PyObject* type_of(ClassId id);

// "ExecutionClient"

const char* const kPageSize[] = {"page_size"};
const char* const kListWorkflows[] = {"page_size", "parent_workflow"};
const char* const kCall[] = {"call"};
const char* const kEnvironmentArg[] = {"environment"};
const char* const kWorkflowName[] = {"workflow_name"};
const char* const kEnvironmentName[] = {"environment_name"};
const char* const kContainerImageName[] = {"container_image_name"};
const char* const kConstructor[] = {"base_url", "token"};

PyObject* list_workflows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params p{{"ExecutionClient.list_workflows", kListWorkflows, 2, 0}};
        PyObject* bound[2];
        if (!p.bind(args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::int32_t> page_size;
        if (!page_size_arg(bound[0], page_size)) return nullptr;
        std::optional<std::string> parent;
        if (bound[1] != nullptr && bound[1] != Py_None && !text_arg(bound[1], "parent_workflow", parent.emplace())) {
            return nullptr;
        }
        auto builder = with_page_size(native_of<cp::ExecutionClient>(self).list_workflows(), page_size);
        builder.request.parent_workflow = std::move(parent);
        return run(std::move(builder));
    });
}

// The signatures live as long as the process: the binder interns their
// names once, on first use.
const Params kListEnvironments{{"ExecutionClient.list_environments", kPageSize, 1, 0}};
const Params kListContainerImages{{"ExecutionClient.list_container_images", kPageSize, 1, 0}};

template <class MakeBuilder>
PyObject* list_by_page_size(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            MakeBuilder make) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[1];
        if (!p.bind(args, nargs, kwnames, bound)) return nullptr;
        std::optional<std::int32_t> page_size;
        if (!page_size_arg(bound[0], page_size)) return nullptr;
        return run(with_page_size(make(), page_size));
    });
}

PyObject* list_environments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return list_by_page_size(kListEnvironments, args, nargs, kwnames,
                             [&] { return native_of<cp::ExecutionClient>(self).list_environments(); });
}

PyObject* list_container_images(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return list_by_page_size(kListContainerImages, args, nargs, kwnames,
                             [&] { return native_of<cp::ExecutionClient>(self).list_container_images(); });
}

PyObject* create_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params p{{"ExecutionClient.create_workflow", kCall, 1, 1}};
        PyObject* bound[1];
        if (!p.bind(args, nargs, kwnames, bound)) return nullptr;
        // A deep copy: later changes to the object do not reach the request.
        classes::workflow::FunctionCall call;
        if (!classes::extract(bound[0], "call", call)) return nullptr;
        return run(native_of<cp::ExecutionClient>(self).create_workflow(std::move(call)));
    });
}

PyObject* build_environment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params p{{"ExecutionClient.build_environment", kEnvironmentArg, 1, 1}};
        PyObject* bound[1];
        if (!p.bind(args, nargs, kwnames, bound)) return nullptr;
        classes::environment::Environment environment;
        if (!classes::extract(bound[0], "environment", environment)) return nullptr;
        return run(native_of<cp::ExecutionClient>(self).build_environment(std::move(environment)));
    });
}

PyObject* build_container_image(PyObject* self, PyObject*) {
    return guarded([&] { return run(native_of<cp::ExecutionClient>(self).build_container_image()); });
}

// The three resource-client accessors: no request, the lock held throughout.
template <ClassId Id, const char* const* Name, const char* Callable>
PyObject* accessor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Params p{{Callable, Name, 1, 1}};
        PyObject* bound[1];
        if (!p.bind(args, nargs, kwnames, bound)) return nullptr;
        std::string name;
        if (!text_arg(bound[0], Name[0], name)) return nullptr;
        const cp::ExecutionClient& c = native_of<cp::ExecutionClient>(self);
        if constexpr (Id == kWorkflow) {
            return make_object(type_of(Id), c.workflow(std::move(name)));
        } else if constexpr (Id == kEnvironment) {
            return make_object(type_of(Id), c.environment(std::move(name)));
        } else {
            return make_object(type_of(Id), c.container_image(std::move(name)));
        }
    });
}

constexpr char kWorkflowCallable[] = "ExecutionClient.workflow";
constexpr char kEnvironmentCallable[] = "ExecutionClient.environment";
constexpr char kContainerImageCallable[] = "ExecutionClient.container_image";

template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef execution_methods[] = {
    {"build_container_image", &build_container_image, METH_NOARGS, "build_container_image($self)\n--\n\n"},
    {"list_container_images", fastcall(&list_container_images), kFast,
     "list_container_images($self, page_size=None)\n--\n\n"},
    {"build_environment", fastcall(&build_environment), kFast, "build_environment($self, environment)\n--\n\n"},
    {"list_environments", fastcall(&list_environments), kFast, "list_environments($self, page_size=None)\n--\n\n"},
    {"create_workflow", fastcall(&create_workflow), kFast, "create_workflow($self, call)\n--\n\n"},
    {"list_workflows", fastcall(&list_workflows), kFast,
     "list_workflows($self, page_size=None, parent_workflow=None)\n--\n\n"},
    {"container_image", fastcall(&accessor<kContainerImage, kContainerImageName, kContainerImageCallable>), kFast,
     "container_image($self, container_image_name)\n--\n\n"},
    {"environment", fastcall(&accessor<kEnvironment, kEnvironmentName, kEnvironmentCallable>), kFast,
     "environment($self, environment_name)\n--\n\n"},
    {"workflow", fastcall(&accessor<kWorkflow, kWorkflowName, kWorkflowCallable>), kFast,
     "workflow($self, workflow_name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// `ExecutionClient(base_url, token=None)`: the transport client first, then
// the base URL parsed as an absolute URL (ControlPlaneError with the
// parser's text alone), then the trailing-slash rule. Sends nothing.
PyObject* execution_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static py::Signature sig{"ExecutionClient.__new__", kConstructor, 2, 1};
        PyObject* bound[2];
        if (!py::bind(sig, args, kwargs, bound)) return nullptr;
        std::string base_url;
        if (!text_arg(bound[0], "base_url", base_url)) return nullptr;
        std::optional<std::string> token;
        if (bound[1] != nullptr && bound[1] != Py_None && !text_arg(bound[1], "token", token.emplace())) return nullptr;
        dezudad_http::CloudClient cloud = token ? dezudad_http::CloudClient::new_with_token(std::move(*token))
                                                : dezudad_http::CloudClient::new_unauthenticated();
        auto url = common::url::Url::parse(base_url);
        if (!url) return error::exception_class.raise(common::url::error_text(url.error()));
        return make_object(reinterpret_cast<PyObject*>(type),
                           cp::ExecutionClient(std::move(cloud), std::move(url).value()));
    });
}

// The resource clients.

PyObject* workflow_get(PyObject* self, PyObject*) {
    return guarded([&] { return run(native_of<cp::WorkflowClient>(self).get()); });
}
PyObject* workflow_cancel(PyObject* self, PyObject*) {
    return guarded([&] { return run(native_of<cp::WorkflowClient>(self).cancel_workflow()); });
}
PyObject* environment_get(PyObject* self, PyObject*) {
    return guarded([&] { return run(native_of<cp::EnvironmentClient>(self).get()); });
}
PyObject* container_image_get(PyObject* self, PyObject*) {
    return guarded([&] { return run(native_of<cp::ContainerImageClient>(self).get()); });
}

PyMethodDef workflow_methods[] = {
    {"get", &workflow_get, METH_NOARGS, "get($self)\n--\n\n"},
    {"cancel_workflow", &workflow_cancel, METH_NOARGS, "cancel_workflow($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef environment_methods[] = {
    {"get", &environment_get, METH_NOARGS, "get($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef container_image_methods[] = {
    {"get", &container_image_get, METH_NOARGS, "get($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

struct ClassDesc {
    const char* qualified;
    const char* name;
    int basicsize;
    destructor dealloc;
    PyMethodDef* methods;
    const char* doc;  // nullptr: none
    newfunc construct;  // nullptr: not constructible from Python
};

const ClassDesc kClasses[kClassCount] = {
    {"builtins.ContainerImageClient", "ContainerImageClient", sizeof(ContainerImageObject),
     &dealloc<cp::ContainerImageClient>, container_image_methods, nullptr, nullptr},
    {"builtins.EnvironmentClient", "EnvironmentClient", sizeof(EnvironmentObject), &dealloc<cp::EnvironmentClient>,
     environment_methods, nullptr, nullptr},
    {"builtins.WorkflowClient", "WorkflowClient", sizeof(WorkflowObject), &dealloc<cp::WorkflowClient>,
     workflow_methods, nullptr, nullptr},
    {"builtins.ExecutionClient", "ExecutionClient", sizeof(ExecutionObject), &dealloc<cp::ExecutionClient>,
     execution_methods, "ExecutionClient(base_url, token=None)\n--\n\n", &execution_new},
};

PyObject* make_type(ClassId id) {
    const ClassDesc& c = kClasses[id];
    PyType_Slot slots[5];
    int n = 0;
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(c.dealloc)};
    slots[n++] = {Py_tp_methods, c.methods};
    if (c.doc != nullptr) slots[n++] = {Py_tp_doc, const_cast<char*>(c.doc)};
    if (c.construct != nullptr) slots[n++] = {Py_tp_new, reinterpret_cast<void*>(c.construct)};
    slots[n] = {0, nullptr};
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (c.construct == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{c.qualified, c.basicsize, 0, flags, slots};
    return PyType_FromSpec(&spec);
}

PyObject* type_of(ClassId id) {
    if (PyObject* t = type_slots[id].peek()) return t;
    return type_slots[id].get([id] { return make_type(id); });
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
            if (tp == nullptr || !py::add(module, kClasses[id].name, tp)) return false;
        }
        return true;
    } catch (...) {
        py::raise_from_current_exception();
        return false;
    }
}

}  // namespace dezudad_control_plane_client_py::client
