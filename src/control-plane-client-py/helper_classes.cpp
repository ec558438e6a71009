// "Timestamp" and "JsonValue": the classes of the two well-known messages
// that control-plane messages hold. Their objects are model objects of the
// engine in common/py/model.cpp (so a message field of either type takes and
// gives them like any nested message: copied in, copied out, type-checked),
// with the faces given here instead of the message classes' (codegen/family.py
// names these shapes for the two classes):
//
//   Timestamp(seconds=0, nanos=0): two read-write integer properties; no
//     checking or normalising; identity equality and hash.
//   JsonValue(json): made from one JSON text, read back with to_json(); no
//     other view of its contents; immutable; identity equality and hash.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/model/engine.hpp"
#include "common/py/args.hpp"
#include "common/py/convert.hpp"
#include "common/py/errors.hpp"
#include "common/py/model.hpp"
#include "common/py/module.hpp"
#include "common/text/float.hpp"
#include "control_plane/google/protobuf/struct.gen.hpp"
#include "control_plane/google/protobuf/timestamp.gen.hpp"

namespace dezudad_control_plane_client_py::classes {
namespace {

namespace py = ::common::py;
namespace json = ::common::json;
namespace pb = ::google::protobuf;
using ::common::model::select;

// ---- Timestamp

const char* const kTimestampParams[] = {"seconds", "nanos"};
const py::Signature kTimestampSignature{"Timestamp.__new__", kTimestampParams, 2};

PyObject* timestamp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    try {
        PyObject* bound[2];
        if (!py::bind(kTimestampSignature, args, kwargs, bound)) return nullptr;
        pb::Timestamp ts;
        if (bound[0] != nullptr && !py::from_py(bound[0], ts.seconds)) {
            py::name_argument_error("seconds");
            return nullptr;
        }
        if (bound[1] != nullptr && !py::from_py(bound[1], ts.nanos)) {
            py::name_argument_error("nanos");
            return nullptr;
        }
        return py::wrap(std::move(ts));
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

// ---- JsonValue: JSON text in

// The JSON reader's nesting budget: at most 127 arrays and objects open.
constexpr unsigned kJsonDepthBudget = 128;

void value_from_json(json::Value&& in, pb::Value& out);

double number_of(const json::Number& n) {
    switch (n.kind) {
        case json::Number::Kind::u64: return static_cast<double>(n.u);
        case json::Number::Kind::i64: return static_cast<double>(n.i);
        case json::Number::Kind::f64: break;
    }
    return n.f;
}

void value_from_json(json::Value&& in, pb::Value& out) {
    switch (in.type()) {
        case json::Value::Type::null: select(out, &pb::Value::null_value) = pb::NullValue::NULL_VALUE; break;
        case json::Value::Type::boolean: select(out, &pb::Value::bool_value) = in.as_bool(); break;
        case json::Value::Type::number: select(out, &pb::Value::number_value) = number_of(in.as_number()); break;
        case json::Value::Type::string:
            // (`in` is this function's own: its text is moved, not copied.)
            select(out, &pb::Value::string_value) = std::move(const_cast<std::string&>(in.as_string()));
            break;
        case json::Value::Type::array: {
            pb::ListValue& list = select(out, &pb::Value::list_value).mut();
            json::Value::Array& items = in.as_array();
            list.values.resize(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) value_from_json(std::move(items[i]), list.values[i]);
            break;
        }
        case json::Value::Type::object: {
            // Members come sorted by key, a repeated key holding its last value.
            pb::Struct& object = select(out, &pb::Value::struct_value).mut();
            json::Value::Object& members = in.as_object();
            object.fields.resize(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                object.fields[i].key = std::move(members[i].key);
                value_from_json(std::move(members[i].value), object.fields[i].value.mut());
            }
            break;
        }
    }
}

const char* const kJsonValueParams[] = {"json"};
const py::Signature kJsonValueSignature{"JsonValue.__new__", kJsonValueParams, 1, 1};

PyObject* json_value_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    try {
        PyObject* bound[1];
        if (!py::bind(kJsonValueSignature, args, kwargs, bound)) return nullptr;
        std::string text;
        if (!py::from_py(bound[0], text)) {
            py::name_argument_error("json");
            return nullptr;
        }
        json::Result<json::Value> parsed = json::parse_value(text, kJsonDepthBudget);
        if (!parsed) {
            PyErr_SetString(PyExc_ValueError, parsed.error().text().c_str());
            return nullptr;
        }
        pb::Value value;
        value_from_json(std::move(parsed).value(), value);
        return py::wrap(std::move(value));
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

// ---- JsonValue: JSON text out

constexpr const char* kNotFinite = "Value.number_value must be finite; NaN and Infinity are not valid JSON numbers";

// Writes `v` compactly; false when a number inside is not finite.
bool write_json(std::string& out, const pb::Value& v) {
    // The members of `kind` by their place in the group (struct.proto order).
    switch (v.kind_case) {
        case 2: {
            if (!std::isfinite(v.number_value)) return false;
            common::text::append_json_float(out, v.number_value);
            return true;
        }
        case 3: json::append_string(out, v.string_value); return true;
        case 4: out += v.bool_value ? "true" : "false"; return true;
        case 5: {
            // In key order, so that equal values give equal texts.
            const auto& fields = v.struct_value->fields;
            std::vector<const pb::Struct_FieldsEntry*> entries;
            entries.reserve(fields.size());
            for (const auto& e : fields) entries.push_back(&e);
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto* a, const auto* b) { return a->key < b->key; });
            out += '{';
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i != 0) out += ',';
                json::append_string(out, entries[i]->key);
                out += ':';
                if (!write_json(out, entries[i]->value.value())) return false;
            }
            out += '}';
            return true;
        }
        case 6: {
            out += '[';
            bool first = true;
            for (const pb::Value& item : v.list_value->values) {
                if (!first) out += ',';
                first = false;
                if (!write_json(out, item)) return false;
            }
            out += ']';
            return true;
        }
        default: out += "null"; return true;  // null, or no kind at all
    }
}

PyObject* json_value_to_json(PyObject* self, PyObject*) {
    py::ReadGuard guard(self);
    if (!guard.ok) return nullptr;
    try {
        const auto& value = *static_cast<const pb::Value*>(reinterpret_cast<py::ModelObject*>(self)->msg);
        std::string out;
        out.reserve(128);
        if (!write_json(out, value)) {
            PyErr_SetString(PyExc_ValueError, kNotFinite);
            return nullptr;
        }
        return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
    } catch (...) {
        py::raise_from_current_exception();
        return nullptr;
    }
}

PyMethodDef json_value_methods[] = {
    {"to_json", json_value_to_json, METH_NOARGS, "to_json($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern const py::ClassShape timestamp_shape{
    "Timestamp(seconds=0, nanos=0)\n--\n\nPython-visible `google.protobuf.Timestamp` value.",
    timestamp_new,
    /*properties=*/true,
    /*compare_and_repr=*/false,
    nullptr,
};

extern const py::ClassShape json_value_shape{
    "JsonValue(json)\n--\n\nPython-visible `google.protobuf.Value`, represented at construction as JSON.",
    json_value_new,
    /*properties=*/false,
    /*compare_and_repr=*/false,
    json_value_methods,
};

}  // namespace dezudad_control_plane_client_py::classes
