// The module function "parse_uc_url": a catalog reference URL as a kind and a
// dict of texts, or GenericError with the reference parser's message.
#include "uc-client-py/parse_uc_url.hpp"

#include <string>

#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/module.hpp"
#include "uc-client-py/error.hpp"
#include "uc-proto/reference.hpp"

namespace uc_client_py {
namespace {

// METH_O hands over the one argument directly, and the module object in the first parameter goes
// unused. Each exit either returns a new reference or returns nullptr after the failing call has
// left its Python error in place.
PyObject* parse_uc_url_impl(PyObject*, PyObject* arg) {
    try {
        std::string text;
        if (!common::py::from_py(arg, text)) {
            common::py::name_argument_error("url");
            return nullptr;
        }
        auto parsed = uc_proto::UCReference::parse(text);
        if (!parsed) {
            return error::into_py_err(error::PyUnityCatalogError::Proto{std::move(parsed).error()});
        }
        PyObject* payload = PyDict_New();
        if (payload == nullptr) return nullptr;
        // PyDict_SetItemString takes its own reference to `v`, so this loop drops its one on
        // success as well as on failure. The key is copied into a std::string because the C call
        // needs a terminated string.
        for (const auto& [key, value] : parsed.value().payload()) {
            PyObject* v = common::py::to_py(value);
            if (v == nullptr || PyDict_SetItemString(payload, std::string(key).c_str(), v) < 0) {
                Py_XDECREF(v);
                Py_DECREF(payload);
                return nullptr;
            }
            Py_DECREF(v);
        }
        PyObject* kind = common::py::to_py(parsed.value().kind());
        if (kind == nullptr) {
            Py_DECREF(payload);
            return nullptr;
        }
        // PyTuple_Pack adds its own references to both objects. Releasing `kind` and `payload`
        // afterwards is therefore right even when packing fails and `result` is nullptr.
        PyObject* result = PyTuple_Pack(2, kind, payload);
        Py_DECREF(kind);
        Py_DECREF(payload);
        return result;
    } catch (...) {
        common::py::raise_from_current_exception();
        return nullptr;
    }
}

// CPython reads the first line, up to the "--" line, as the signature shown by inspect; the text
// after it becomes `__doc__`.
constexpr char kDoc[] =
    "parse_uc_url(url, /)\n--\n\n"
    "Parse a Unity Catalog URL into a `(kind, payload)` tuple.\n"
    "\n"
    "`kind` is one of:\n"
    "\n"
    "* ``\"volume\"`` \u2014 payload has `catalog`, `schema`, `volume`, `path` keys\n"
    "  (`path` is the empty string when the URL addresses the volume root).\n"
    "* ``\"table\"``  \u2014 payload has `catalog`, `schema`, `table` keys.\n"
    "* ``\"path\"``   \u2014 payload has a single `url` key carrying the raw cloud\n"
    "  URL string.\n"
    "\n"
    "Raises a `UnityCatalogError` subclass (currently `GenericError`) on\n"
    "invalid input.";

// The function object built from this entry keeps a pointer to it, so it needs static storage.
PyMethodDef kDef = {"parse_uc_url", &parse_uc_url_impl, METH_O, kDoc};

}  // namespace

bool register_parse_uc_url(PyObject* module) { return common::py::add_function(module, &kDef); }

}  // namespace uc_client_py
