// The six scheduler functions. Each binds its arguments with the shared
// binder, converts them in signature order (the first failure ends the call),
// builds its message (a call or value argument's message read in place, not
// copied) and encodes it straight into a new bytes object, or
// decodes the bytes object's buffer in place under the scheduler's limits and
// hands the fields back as a tuple. They keep the interpreter lock
// throughout and share no state.
#include "control-plane-client-py/scheduler.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "common/debug/writer.hpp"
#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "common/wire/codec.hpp"
#include "control-plane-client-py/classes.hpp"

namespace dezudad_control_plane_client_py::scheduler {

v1alpha::SchedulerExecutionRequest execution_request(std::string root_workflow,
                                                     std::optional<std::string> parent_workflow,
                                                     std::optional<std::uint32_t> call_index,
                                                     std::string organization_id, std::string user_id,
                                                     std::string actor, std::optional<std::string> email,
                                                     std::optional<bool> email_verified,
                                                     std::string workload_credential, workflow::FunctionCall call) {
    v1alpha::SchedulerExecutionRequest r;
    r.root_workflow = std::move(root_workflow);
    r.parent_workflow = std::move(parent_workflow);
    r.call_index = call_index;
    v1alpha::SchedulerPrincipal& p = r.principal.mut();
    p.organization_id = std::move(organization_id);
    p.user_id = std::move(user_id);
    p.actor = std::move(actor);
    p.email = std::move(email);
    p.email_verified = email_verified;
    r.workload_credential = std::move(workload_credential);
    r.call.mut() = std::move(call);
    return r;
}

v1alpha::SchedulerExecutionRegistration execution_registration(std::string root_workflow,
                                                               std::optional<std::string> parent_workflow,
                                                               std::optional<std::uint32_t> call_index,
                                                               std::string invocation_id,
                                                               workflow::FunctionCall call) {
    v1alpha::SchedulerExecutionRegistration r;
    r.root_workflow = std::move(root_workflow);
    r.parent_workflow = std::move(parent_workflow);
    r.call_index = call_index;
    r.invocation_id = std::move(invocation_id);
    r.call.mut() = std::move(call);
    return r;
}

namespace {

namespace py = common::py;
namespace wire = common::wire;
namespace classes = dezudad_control_plane_client_py::classes;

// Encodings of 2 GiB or more are refused (protobuf's bound on one message).
constexpr std::uint64_t kMaxEncoded = std::uint64_t{1} << 31;

std::string size_error(std::uint64_t size) {
    return "message encoded size exceeds the 2 GiB protobuf limit (" + std::to_string(size) +
           " bytes; nothing was encoded)";
}

// Points a nested-message field at a message it does not own for as long
// as an encoding reads it (a borrowed argument's message, or a local), and
// unsets the field again before it could free what it points at.
template <class M>
class Lent {
public:
    Lent(common::model::OptionalMessage<M>& field, const M& message) : field_(field) {
        field_.ptr = const_cast<M*>(&message);
    }
    ~Lent() { field_.ptr = nullptr; }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

private:
    common::model::OptionalMessage<M>& field_;
};

// One encoding into a new bytes object of its exact size; nullptr with
// ValueError set for 2 GiB or more (or MemoryError).
template <class M>
PyObject* encode_to_bytes(const M& m) {
    PyObject* out = nullptr;
    auto place = [](std::size_t n, void* context) -> char* {
        if (n >= kMaxEncoded) {
            PyErr_SetString(PyExc_ValueError, size_error(n).c_str());
            return nullptr;
        }
        auto** o = static_cast<PyObject**>(context);
        *o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        return *o == nullptr ? nullptr : PyBytes_AS_STRING(*o);
    };
    if (!wire::encode_to(&m, message_table(static_cast<const M*>(nullptr)), place, &out)) {
        Py_XDECREF(out);
        return nullptr;
    }
    return out;
}

// An entry point's body: a C++ exception becomes a Python error, never
// crosses into the interpreter.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

// --- argument conversions (false with the Python error set) -----------------

bool required_str(PyObject* obj, const char* name, std::string& out) {
    return py::from_py(obj, out) || py::name_argument_error(name);
}

bool optional_str(PyObject* obj, const char* name, std::optional<std::string>& out) {
    if (obj == Py_None) return true;
    return py::from_py(obj, out.emplace()) || py::name_argument_error(name);
}

// An int, or any object with `__index__`, in 0..4294967295; an int out of
// that range is an OverflowError of its own (not named).
bool call_index_arg(PyObject* obj, std::optional<std::uint32_t>& out) {
    if (obj == Py_None) return true;
    std::int64_t v;
    if (!py::from_py(obj, v)) return py::name_argument_error("call_index");
    if (v < 0 || v > 0xFFFFFFFF) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool optional_bool(PyObject* obj, const char* name, std::optional<bool>& out) {
    if (obj == Py_None) return true;
    return py::from_py(obj, out.emplace()) || py::name_argument_error(name);
}

// A bytes object (or a subclass), read in place.
bool payload_arg(PyObject* obj, std::string_view& out) {
    if (!PyBytes_Check(obj)) {
        py::set_not_instance(obj, "bytes");
        return py::name_argument_error("payload");
    }
    out = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
}

PyObject* payload_error(std::string_view detail) {
    std::string text = "invalid scheduler payload: ";
    text += detail;
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
}

PyObject* optional_to_py(const std::optional<std::string>& v) { return v ? py::to_py(*v) : Py_NewRef(Py_None); }

// Fills a new tuple item by item, stopping at the first item that could not
// be made (its error set); the items made so far go with the tuple.
class TupleBuilder {
public:
    explicit TupleBuilder(Py_ssize_t n) : t_(PyTuple_New(n)) {}
    ~TupleBuilder() { Py_XDECREF(t_); }
    TupleBuilder(const TupleBuilder&) = delete;
    TupleBuilder& operator=(const TupleBuilder&) = delete;

    // Takes the new reference `item`; false when it is nullptr.
    bool put(PyObject* item) {
        if (item == nullptr) return false;
        PyTuple_SET_ITEM(t_, i_++, item);
        return true;
    }
    bool ok() const { return t_ != nullptr; }
    PyObject* release() { return std::exchange(t_, nullptr); }

private:
    PyObject* t_;
    Py_ssize_t i_ = 0;
};

// --- the functions ------------------------------------------------------------

const char* const kRequestNames[] = {"root_workflow", "parent_workflow", "call_index", "organization_id", "user_id",
                                     "actor", "email", "email_verified", "workload_credential", "call"};
py::Signature kEncodeRequest{"_encode_scheduler_execution_request", kRequestNames, 10, 10};

PyObject* encode_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[10];
        if (!py::bind(kEncodeRequest, args, static_cast<size_t>(nargs), kwnames, a)) return nullptr;
        // The arguments convert straight into the message; the principal is
        // a local and the call the argument's own message, both lent.
        v1alpha::SchedulerExecutionRequest r;
        v1alpha::SchedulerPrincipal p;
        Lent<v1alpha::SchedulerPrincipal> principal(r.principal, p);
        if (!required_str(a[0], "root_workflow", r.root_workflow) ||
            !optional_str(a[1], "parent_workflow", r.parent_workflow) || !call_index_arg(a[2], r.call_index) ||
            !required_str(a[3], "organization_id", p.organization_id) || !required_str(a[4], "user_id", p.user_id) ||
            !required_str(a[5], "actor", p.actor) || !optional_str(a[6], "email", p.email) ||
            !optional_bool(a[7], "email_verified", p.email_verified) ||
            !required_str(a[8], "workload_credential", r.workload_credential))
            return nullptr;
        return classes::with_borrowed<workflow::FunctionCall>(a[9], "call", [&](const workflow::FunctionCall& call) {
            Lent<workflow::FunctionCall> lent(r.call, call);
            return encode_to_bytes(r);
        });
    });
}

const char* const kPayloadNames[] = {"payload"};
py::Signature kDecodeRequest{"_decode_scheduler_execution_request", kPayloadNames, 1, 1};
py::Signature kDecodeResult{"_decode_scheduler_execution_result", kPayloadNames, 1, 1};

PyObject* decode_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        std::string_view payload;
        if (!py::bind(kDecodeRequest, args, static_cast<size_t>(nargs), kwnames, a) || !payload_arg(a[0], payload))
            return nullptr;
        v1alpha::SchedulerExecutionRequest r;
        std::string error;
        if (!wire::merge(payload, r, wire::kSchedulerDialect, error)) return payload_error(error);
        if (!r.principal) return payload_error("principal is required");
        if (!r.call) return payload_error("call is required");
        const v1alpha::SchedulerPrincipal& p = *r.principal;
        TupleBuilder t(10);
        if (!t.ok() || !t.put(py::to_py(r.root_workflow)) || !t.put(optional_to_py(r.parent_workflow)) ||
            !t.put(r.call_index ? PyLong_FromUnsignedLong(*r.call_index) : Py_NewRef(Py_None)) ||
            !t.put(py::to_py(p.organization_id)) || !t.put(py::to_py(p.user_id)) || !t.put(py::to_py(p.actor)) ||
            !t.put(optional_to_py(p.email)) ||
            !t.put(p.email_verified ? py::to_py(*p.email_verified) : Py_NewRef(Py_None)) ||
            !t.put(py::to_py(r.workload_credential)) || !t.put(classes::to_python(std::move(r.call.mut()))))
            return nullptr;
        return t.release();
    });
}

// The rest of a result after its value: the error message converted, the
// status word checked, the message encoded.
PyObject* finish_result(const std::string& status, PyObject* error_message, v1alpha::SchedulerExecutionResult& r) {
    if (error_message != nullptr && !optional_str(error_message, "error_message", r.error_message))
        return nullptr;
    if (status == "completed") {
        r.status = v1alpha::SchedulerExecutionStatus::SCHEDULER_EXECUTION_STATUS_COMPLETED;
    } else if (status == "failed") {
        r.status = v1alpha::SchedulerExecutionStatus::SCHEDULER_EXECUTION_STATUS_FAILED;
    } else {
        std::string text = "invalid scheduler execution status ";
        common::debug::append_quoted(text, status);
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    return encode_to_bytes(r);
}

const char* const kResultNames[] = {"status", "value", "error_message"};
py::Signature kEncodeResult{"_encode_scheduler_execution_result", kResultNames, 3, 1};

PyObject* encode_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[3];
        if (!py::bind(kEncodeResult, args, static_cast<size_t>(nargs), kwnames, a)) return nullptr;
        std::string status;
        v1alpha::SchedulerExecutionResult r;
        if (!required_str(a[0], "status", status)) return nullptr;
        if (a[1] == nullptr || a[1] == Py_None) return finish_result(status, a[2], r);
        // The value is the argument's own message, lent for the encoding.
        return classes::with_borrowed<workflow::ExecutionValue>(a[1], "value", [&](const workflow::ExecutionValue& v) {
            Lent<workflow::ExecutionValue> lent(r.value, v);
            return finish_result(status, a[2], r);
        });
    });
}

PyObject* decode_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[1];
        std::string_view payload;
        if (!py::bind(kDecodeResult, args, static_cast<size_t>(nargs), kwnames, a) || !payload_arg(a[0], payload))
            return nullptr;
        v1alpha::SchedulerExecutionResult r;
        std::string error;
        if (!wire::merge(payload, r, wire::kSchedulerDialect, error)) return payload_error(error);
        const char* status;
        switch (r.status.value_number()) {
            case 1: status = "completed"; break;
            case 2: status = "failed"; break;
            default: return payload_error("status is unspecified");
        }
        TupleBuilder t(3);
        if (!t.ok() || !t.put(PyUnicode_FromString(status)) ||
            !t.put(r.value ? classes::to_python(std::move(r.value.mut())) : Py_NewRef(Py_None)) ||
            !t.put(optional_to_py(r.error_message)))
            return nullptr;
        return t.release();
    });
}

const char* const kRegistrationNames[] = {"root_workflow", "parent_workflow", "call_index", "invocation_id", "call"};
py::Signature kEncodeRegistration{"_encode_scheduler_execution_registration", kRegistrationNames, 5, 5};

PyObject* encode_registration(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[5];
        if (!py::bind(kEncodeRegistration, args, static_cast<size_t>(nargs), kwnames, a)) return nullptr;
        v1alpha::SchedulerExecutionRegistration r;
        if (!required_str(a[0], "root_workflow", r.root_workflow) ||
            !optional_str(a[1], "parent_workflow", r.parent_workflow) || !call_index_arg(a[2], r.call_index) ||
            !required_str(a[3], "invocation_id", r.invocation_id))
            return nullptr;
        return classes::with_borrowed<workflow::FunctionCall>(a[4], "call", [&](const workflow::FunctionCall& call) {
            Lent<workflow::FunctionCall> lent(r.call, call);
            return encode_to_bytes(r);
        });
    });
}

const char* const kCompletionNames[] = {"root_workflow", "invocation_id"};
py::Signature kEncodeCompletion{"_encode_scheduler_execution_completion", kCompletionNames, 2, 2};

PyObject* encode_completion(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* a[2];
        if (!py::bind(kEncodeCompletion, args, static_cast<size_t>(nargs), kwnames, a)) return nullptr;
        v1alpha::SchedulerExecutionCompletion c;
        if (!required_str(a[0], "root_workflow", c.root_workflow) ||
            !required_str(a[1], "invocation_id", c.invocation_id))
            return nullptr;
        return encode_to_bytes(c);
    });
}

template <auto F>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Registration order: decode before encode, requests, results, then the
// registration and the completion.
PyMethodDef kFunctions[] = {
    {"_decode_scheduler_execution_request", fastcall<decode_request>(), kFlags,
     "_decode_scheduler_execution_request(payload)\n--\n\n"},
    {"_encode_scheduler_execution_request", fastcall<encode_request>(), kFlags,
     "_encode_scheduler_execution_request(root_workflow, parent_workflow, call_index, organization_id, user_id, "
     "actor, email, email_verified, workload_credential, call)\n--\n\n"},
    {"_decode_scheduler_execution_result", fastcall<decode_result>(), kFlags,
     "_decode_scheduler_execution_result(payload)\n--\n\n"},
    {"_encode_scheduler_execution_result", fastcall<encode_result>(), kFlags,
     "_encode_scheduler_execution_result(status, value=None, error_message=None)\n--\n\n"},
    {"_encode_scheduler_execution_registration", fastcall<encode_registration>(), kFlags,
     "_encode_scheduler_execution_registration(root_workflow, parent_workflow, call_index, invocation_id, "
     "call)\n--\n\n"},
    {"_encode_scheduler_execution_completion", fastcall<encode_completion>(), kFlags,
     "_encode_scheduler_execution_completion(root_workflow, invocation_id)\n--\n\n"},
};

}  // namespace

bool register_functions(PyObject* module) {
    for (PyMethodDef& def : kFunctions) {
        if (!py::add_function(module, &def)) return false;
    }
    return true;
}

}  // namespace dezudad_control_plane_client_py::scheduler
