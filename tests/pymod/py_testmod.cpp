// Hooks of the test-only build `_client_pytest` of the module: they reach the
// catalog's model classes from the native side, to make what only a reply can
// make (raw enum numbers) and to hold an object while Python code runs
// (overlapping access); and they read the counters of this module's own copy
// of the transport and runtime (another module's copy, `_http_testing`'s,
// counts only its own calls).
#include <Python.h>

#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/method.hpp"
#include "common/py/model.hpp"
#include "common/py/module.hpp"
#include "common/py/registry.hpp"
#include "common/runtime/runtime.hpp"
#include "common/wire/codec.hpp"
#include "http/testing.hpp"
#include "control-plane-client-py/classes.hpp"
#include "control_plane/index.gen.hpp"
#include "uc-client-py/classes.hpp"
#include "uc-client-py/error.hpp"
#include "uc/uc/tables/v1/tables.gen.hpp"
#include "uc/uc/shares/v1/shares.gen.hpp"

namespace py = common::py;

namespace {

// Every catalog model and enum class by its Python name, registered or not.
PyObject* catalog_classes(PyObject*, PyObject*) {
    const py::ClassSet& set = uc_client_py::classes::classes;
    py::bind_class_set(set);
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    for (std::size_t i = 0; i < set.model_count; ++i) {
        PyObject* t = set.models[i]->type();
        if (t == nullptr || PyDict_SetItemString(d, set.models[i]->name(), t) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    for (std::size_t i = 0; i < set.enum_count; ++i) {
        PyObject* t = set.enums[i].cls->type();
        if (t == nullptr || PyDict_SetItemString(d, set.enums[i].cls->name(), t) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// A table as a reply could bring it: raw enum numbers that name no value.
PyObject* raw_table(PyObject*, PyObject* args) {
    int table_type, format, type_name;
    if (!PyArg_ParseTuple(args, "iii", &table_type, &format, &type_name)) return nullptr;
    tables::v1::Table t;
    t.table_type = decltype(t.table_type)::from_number(table_type);
    t.data_source_format = decltype(t.data_source_format)::from_number(format);
    tables::v1::Column c;
    c.type_name = decltype(c.type_name)::from_number(type_name);
    t.columns.push_back(c);
    return py::wrap(std::move(t));
}

// A data object whose optional history status holds a raw number.
PyObject* raw_data_object(PyObject*, PyObject* arg) {
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    shares::v1::DataObject d;
    d.history_data_sharing_status =
        common::model::OpenEnum<shares::v1::HistoryStatus>::from_number(static_cast<int>(n));
    return py::wrap(std::move(d));
}

// The numbers a table stores (getters hide raw ones).
PyObject* stored_numbers(PyObject*, PyObject* obj) {
    tables::v1::Table t;
    if (!py::extract(obj, t)) return nullptr;
    return Py_BuildValue("(ii)", t.table_type.number, t.data_source_format.number);
}

// Holds a read or a write on an object while calling back into Python.
PyObject* while_held(PyObject*, PyObject* args) {
    PyObject *obj, *fn;
    int write;
    if (!PyArg_ParseTuple(args, "OOp", &obj, &fn, &write)) return nullptr;
    if (!(write ? py::acquire_write(obj) : py::acquire_read(obj)))
        return nullptr;
    PyObject* r = PyObject_CallNoArgs(fn);
    if (write) {
        py::release_write(obj);
    } else {
        py::release_read(obj);
    }
    return r;
}

// Raises the exception that a catalog error value maps to:
//   ("api", status, error_code, message)  a decoded error reply
//   ("client", message)                   the client's Generic error
//   ("proto", message)                    the model layer's InvalidArgument
//   ("python", exception)                 a ready Python exception
//   ("url", message)                      a URL parse error
PyObject* raise_error(PyObject*, PyObject* args) {
    namespace e = uc_client_py::error;
    if (PyTuple_GET_SIZE(args) < 1) return nullptr;
    const char* what = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    if (what == nullptr) return nullptr;
    std::string kind = what;
    PyObject* rest_owned = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (rest_owned == nullptr) return nullptr;
    // Borrowed for the parsing below; the tuple lives until the call returns.
    PyObject* rest = rest_owned;
    struct Drop {
        PyObject* o;
        ~Drop() { Py_DECREF(o); }
    } drop{rest_owned};
    const char* text = nullptr;
    if (kind == "api") {
        int status;
        const char* code;
        if (!PyArg_ParseTuple(rest, "iss", &status, &code, &text)) return nullptr;
        return e::into_py_err(e::PyUnityCatalogError::Client{uc_client::error::Error::api(
            uc_client::error::UcApiError::from_api_response(static_cast<std::uint16_t>(status), code,
                                                            text))});
    }
    if (kind == "python") {
        PyObject* exc;
        if (!PyArg_ParseTuple(rest, "O", &exc)) return nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return e::into_py_err(e::PyUnityCatalogError::Python{e::PythonException::fetch()});
    }
    if (!PyArg_ParseTuple(rest, "s", &text)) return nullptr;
    if (kind == "client")
        return e::into_py_err(e::PyUnityCatalogError::Client{uc_client::error::Error::generic(text)});
    if (kind == "proto")
        return e::into_py_err(e::PyUnityCatalogError::Proto{uc_proto::error::Error::invalid_argument(text)});
    if (kind == "url") return e::into_py_err(e::PyUnityCatalogError::Url{text});
    PyErr_SetString(PyExc_ValueError, "unknown error kind");
    return nullptr;
}

// A method bound by the argument binder: `probe(base_url, token, limit=None)`
// with two required parameters; returns what it bound (None for not given).
PyObject* probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"base_url", "token", "limit"};
    static const py::Signature sig{"probe", names, 3, 2};
    PyObject* out[3];
    if (!py::bind(sig, args, static_cast<size_t>(nargs), kwnames, out)) return nullptr;
    return Py_BuildValue("(OOO)", out[0], out[1], out[2] ? out[2] : Py_None);
}

// A control-plane message decoded from its binary form (by full name), as
// its Python class holds it: what only a payload or reply can make (kept
// unknown fields, raw enum numbers, NaN inside a value).
PyObject* cp_decoded(PyObject*, PyObject* args) {
    const char* name;
    PyObject* bytes;
    char* data;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "sO", &name, &bytes) || PyBytes_AsStringAndSize(bytes, &data, &size) < 0)
        return nullptr;
    const auto& index = sdk_gen::control_plane_index;
    for (std::uint32_t i = 0; i < index.message_count; ++i) {
        const common::model::MessageTable& t = *index.messages[i];
        if (t.full_name != name) continue;
        py::ModelClass* cls = py::class_of(t);
        if (cls == nullptr) break;
        void* msg = t.ops->create();
        std::string error;
        PyObject* out = nullptr;
        if (!common::wire::merge(std::string_view(data, static_cast<std::size_t>(size)), msg, t,
                                 sdk_gen::control_plane_wire_dialect, error)) {
            PyErr_SetString(PyExc_ValueError, error.c_str());
        } else {
            out = py::wrap_copy(*cls, msg);
        }
        t.ops->destroy(msg);
        return out;
    }
    PyErr_Format(PyExc_ValueError, "no control-plane class for %s", name);
    return nullptr;
}

// The client methods' conversions (common/py/method.hpp): a list of
// Environments named by the given strs, made as a listing's items are (one
// page, each item moved into its object), and a FunctionCall taken as the
// argument "call" of create_workflow (deep-copied into the request) and
// handed back.
PyObject* cp_environments(PyObject*, PyObject* names) {
    std::vector<std::string> texts;
    if (!py::from_py_list(names, texts)) return nullptr;
    const common::model::MessageTable& page_table =
        message_table(static_cast<const environment::v1alpha::ListEnvironmentsResponse*>(nullptr));
    common::model::OwnedMessage page(page_table);
    auto& list = static_cast<environment::v1alpha::ListEnvironmentsResponse*>(page.get())->environments;
    for (const std::string& t : texts) list.emplace_back().name = t;
    std::vector<common::model::OwnedMessage> pages;
    pages.push_back(std::move(page));
    return py::wrap_items(std::move(pages), page_table.fields[0]);
}

PyObject* cp_call_round_trip(PyObject*, PyObject* obj) {
    const common::model::MessageTable& table =
        message_table(static_cast<const dezudad::execution::workflow::v1alpha::CreateWorkflowRequest*>(nullptr));
    dezudad::execution::workflow::v1alpha::CreateWorkflowRequest request;
    if (!py::assign_field(table, 0, &request, obj)) {
        py::name_argument_error("call");
        return nullptr;
    }
    return dezudad_control_plane_client_py::classes::to_python(std::move(request.call.mut()));
}

// This module's lost wake-ups and backstop rescues (see runtime.hpp and
// http/testing.hpp).
PyObject* lost_wakeups(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(common::runtime::lost_wakeups());
}

PyObject* backstop_rescues(PyObject*, PyObject*) {
    return PyLong_FromUnsignedLongLong(dezudad_http::testing::backstop_rescues());
}

PyMethodDef kFunctions[] = {
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe)),
     METH_FASTCALL | METH_KEYWORDS, "probe($module, /, base_url, token, limit=None)\n--\n\n"},
    {"raise_error", raise_error, METH_VARARGS, nullptr},
    {"catalog_classes", catalog_classes, METH_NOARGS, nullptr},
    {"raw_table", raw_table, METH_VARARGS, nullptr},
    {"raw_data_object", raw_data_object, METH_O, nullptr},
    {"stored_numbers", stored_numbers, METH_O, nullptr},
    {"while_held", while_held, METH_VARARGS, nullptr},
    {"cp_decoded", cp_decoded, METH_VARARGS, nullptr},
    {"cp_environments", cp_environments, METH_O, nullptr},
    {"cp_call_round_trip", cp_call_round_trip, METH_O, nullptr},
    {"lost_wakeups", lost_wakeups, METH_NOARGS, nullptr},
    {"backstop_rescues", backstop_rescues, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_test_hooks(PyObject* module) {
    for (PyMethodDef* d = kFunctions; d->ml_name != nullptr; ++d) {
        if (!py::add_function(module, d)) return false;
    }
    return true;
}
