// Test-only extension `_client_pytest`: a few hand-written messages and enums
// shaped like the catalog's, bound through the binding layer's engines, so
// that the engines are tested without the generated catalog classes.
#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/py/enum_class.hpp"
#include "common/py/model.hpp"
#include "common/py/module.hpp"

namespace py = common::py;

namespace t {

struct Column {
    std::string name, type_text, type_json;
    std::optional<std::int32_t> position;
    std::int32_t type_name = 0;
    std::optional<std::int32_t> type_precision, type_scale;
    std::optional<std::string> type_interval_type, comment;
    std::optional<bool> nullable;
    std::optional<std::int32_t> partition_index;
    std::optional<std::string> column_id;
    bool operator==(const Column&) const = default;
};

struct TableDependency {
    std::string table_full_name;
    bool operator==(const TableDependency&) const = default;
};
struct FunctionDependency {
    std::string function_full_name;
    bool operator==(const FunctionDependency&) const = default;
};
struct Dependency {
    std::variant<std::monostate, TableDependency, FunctionDependency> dependency;
    bool operator==(const Dependency&) const = default;
};
struct DependencyList {
    std::vector<Dependency> dependencies;
    bool operator==(const DependencyList&) const = default;
};

struct Table {
    std::string name, catalog_name, schema_name;
    std::int32_t table_type = 0, data_source_format = 0;
    std::vector<Column> columns;
    std::optional<std::string> storage_location, view_definition;
    std::optional<DependencyList> view_dependencies;
    std::optional<std::string> owner, comment;
    std::map<std::string, std::string> properties;
    std::optional<std::string> storage_credential_name;
    std::string full_name;
    std::optional<std::int64_t> created_at;
    std::optional<std::string> created_by;
    std::optional<std::int64_t> updated_at;
    std::optional<std::string> updated_by;
    std::optional<std::int64_t> deleted_at;
    std::optional<std::string> table_id;
};

struct Counters {
    std::int64_t refreshed_at = 0;
    std::int32_t created = 0;
    bool flag = false;
    std::optional<std::int32_t> status;  // optional enum (HistoryStatus)
    std::vector<std::string> tags;
    bool operator==(const Counters&) const = default;
};

// Equality of the one message with a nested field: an unset nested message
// equals one set to its default.
bool nested_eq(const std::optional<DependencyList>& a, const std::optional<DependencyList>& b) {
    static const DependencyList empty{};
    return (a ? *a : empty) == (b ? *b : empty);
}
bool operator==(const Table& a, const Table& b) {
    return a.name == b.name && a.catalog_name == b.catalog_name &&
           a.schema_name == b.schema_name && a.table_type == b.table_type &&
           a.data_source_format == b.data_source_format && a.columns == b.columns &&
           a.storage_location == b.storage_location && a.view_definition == b.view_definition &&
           nested_eq(a.view_dependencies, b.view_dependencies) && a.owner == b.owner &&
           a.comment == b.comment && a.properties == b.properties &&
           a.storage_credential_name == b.storage_credential_name &&
           a.full_name == b.full_name && a.created_at == b.created_at &&
           a.created_by == b.created_by && a.updated_at == b.updated_at &&
           a.updated_by == b.updated_by && a.deleted_at == b.deleted_at &&
           a.table_id == b.table_id;
}

}  // namespace t

namespace {

// ---- enums
constexpr py::EnumValue kTableTypeValues[] = {
    {"TABLE_TYPE_UNSPECIFIED", 0}, {"MANAGED", 1}, {"EXTERNAL", 2}, {"VIEW", 3},
    {"MATERIALIZED_VIEW", 4}, {"STREAMING_TABLE", 5}, {"FOREIGN", 7}, {"METRIC_VIEW", 9},
};
constexpr py::EnumValue kVolumeTypeValues[] = {
    {"VOLUME_TYPE_UNSPECIFIED", 0}, {"EXTERNAL", 1}, {"MANAGED", 2}};
constexpr py::EnumValue kDataSourceFormatValues[] = {
    {"DATA_SOURCE_FORMAT_UNSPECIFIED", 0}, {"DELTA", 1}, {"ICEBERG", 2}, {"HUDI", 3},
    {"PARQUET", 4}, {"CSV", 5}, {"JSON", 6}, {"ORC", 7}, {"AVRO", 8}, {"TEXT", 9},
    {"UNITY_CATALOG", 10}, {"DELTASHARING", 11}, {"SNOWFLAKE_FORMAT", 12},
    {"POSTGRESQL_FORMAT", 13}, {"LANCE", 1000},
};
constexpr py::EnumValue kColumnTypeNameValues[] = {
    {"COLUMN_TYPE_NAME_UNSPECIFIED", 0}, {"BOOLEAN", 1}, {"BYTE", 2}, {"SHORT", 3}, {"INT", 4},
    {"LONG", 5}, {"FLOAT", 6}, {"DOUBLE", 7}, {"DATE", 8}, {"TIMESTAMP", 9}, {"STRING", 10},
    {"BINARY", 11}, {"DECIMAL", 12}, {"INTERVAL", 13}, {"ARRAY", 14}, {"STRUCT", 15},
    {"MAP", 16}, {"CHAR", 17}, {"NULL", 18}, {"USER_DEFINED_TYPE", 19}, {"TIMESTAMP_NTZ", 20},
    {"VARIANT", 21}, {"TABLE_TYPE", 22},
};
constexpr py::EnumValue kHistoryStatusValues[] = {{"DISABLED", 0}, {"ENABLED", 1}};

py::EnumClass kTableType("builtins.TableType", kTableTypeValues, std::size(kTableTypeValues));
py::EnumClass kVolumeType("builtins.VolumeType", kVolumeTypeValues, std::size(kVolumeTypeValues));
py::EnumClass kDataSourceFormat("builtins.DataSourceFormat", kDataSourceFormatValues,
                                std::size(kDataSourceFormatValues));
py::EnumClass kColumnTypeName("builtins.ColumnTypeName", kColumnTypeNameValues,
                              std::size(kColumnTypeNameValues));
py::EnumClass kHistoryStatus("builtins.HistoryStatus", kHistoryStatusValues,
                             std::size(kHistoryStatusValues));

// ---- a small debug writer for the test messages
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += ch;
        }
    }
    return out + "\"";
}
std::string text(const std::string& s) { return quote(s); }
std::string text(std::int64_t v) { return std::to_string(v); }
std::string text(std::int32_t v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
template <class T>
std::string text(const std::optional<T>& v) {
    return v ? "Some(" + text(*v) + ")" : "None";
}
std::string enum_text(py::EnumClass& c, std::int64_t n) {
    auto pos = c.position(n);
    return pos < 0 ? "Unknown(" + std::to_string(n) + ")" : c.values()[pos].name;
}
std::string text(const t::Column& c);
std::string text(const t::Dependency& d);
std::string text(const t::TableDependency& d) {
    return "TableDependency { table_full_name: " + quote(d.table_full_name) + " }";
}
std::string text(const t::FunctionDependency& d) {
    return "FunctionDependency { function_full_name: " + quote(d.function_full_name) + " }";
}
template <class T>
std::string text(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text(v[i]);
    return out + "]";
}
std::string text(const t::DependencyList& d) {
    return "DependencyList { dependencies: " + text(d.dependencies) + " }";
}
std::string text(const t::Dependency& d) {
    std::string v = "None";
    if (auto* td = std::get_if<t::TableDependency>(&d.dependency)) v = "Some(Table(" + text(*td) + "))";
    if (auto* fd = std::get_if<t::FunctionDependency>(&d.dependency))
        v = "Some(Function(" + text(*fd) + "))";
    return "Dependency { dependency: " + v + " }";
}
std::string text(const t::Column& c) {
    return "Column { name: " + text(c.name) + ", type_text: " + text(c.type_text) +
           ", type_json: " + text(c.type_json) + ", position: " + text(c.position) +
           ", type_name: " + enum_text(kColumnTypeName, c.type_name) +
           ", type_precision: " + text(c.type_precision) + ", type_scale: " + text(c.type_scale) +
           ", type_interval_type: " + text(c.type_interval_type) + ", comment: " +
           text(c.comment) + ", nullable: " + text(c.nullable) +
           ", partition_index: " + text(c.partition_index) + ", column_id: " +
           text(c.column_id) + " }";
}
std::string text(const t::Table& x) {
    std::string props = "{";
    bool first = true;
    for (const auto& [k, v] : x.properties) {
        props += (first ? "" : ", ") + quote(k) + ": " + quote(v);
        first = false;
    }
    props += "}";
    std::string deps = x.view_dependencies
                           ? "MessageField::Set(" + text(*x.view_dependencies) + ")"
                           : "MessageField::Unset";
    return "Table { name: " + text(x.name) + ", catalog_name: " + text(x.catalog_name) +
           ", schema_name: " + text(x.schema_name) +
           ", table_type: " + enum_text(kTableType, x.table_type) +
           ", data_source_format: " + enum_text(kDataSourceFormat, x.data_source_format) +
           ", columns: " + text(x.columns) + ", storage_location: " + text(x.storage_location) +
           ", view_definition: " + text(x.view_definition) + ", view_dependencies: " + deps +
           ", owner: " + text(x.owner) + ", comment: " + text(x.comment) +
           ", properties: " + props +
           ", storage_credential_name: " + text(x.storage_credential_name) +
           ", full_name: " + text(x.full_name) + ", created_at: " + text(x.created_at) +
           ", created_by: " + text(x.created_by) + ", updated_at: " + text(x.updated_at) +
           ", updated_by: " + text(x.updated_by) + ", deleted_at: " + text(x.deleted_at) +
           ", table_id: " + text(x.table_id) + " }";
}
std::string text(const t::Counters& c) {
    std::string status = c.status ? "Some(" + enum_text(kHistoryStatus, *c.status) + ")" : "None";
    return "Counters { refreshed_at: " + text(c.refreshed_at) + ", created: " + text(c.created) +
           ", flag: " + text(c.flag) + ", status: " + status + ", tags: " + text(c.tags) + " }";
}

template <class M>
bool eq(const M& a, const M& b) { return a == b; }
template <class M>
PyObject* repr(const M& m) {
    std::string s = text(m);
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- oneof access over std::variant
template <class V, class M>
struct VariantMember {
    using Holder = V;
    using Message = M;
    static const M* get(const V& h) { return std::get_if<M>(&h); }
    static void set(V& h, M&& m) { h = std::move(m); }
    static void clear(V& h) { h = std::monostate{}; }
};
using DepVariant = decltype(t::Dependency::dependency);

#define MODEL(NS, M, DOC, SIG, ...)                                                              \
    extern py::ModelClass k##M##Class;                                                      \
    const py::FieldDef k##M##Fields[] = {__VA_ARGS__};                                      \
    const char* const k##M##Names[] = SIG;                                                  \
    using M##Ops = py::ModelOps<NS::M, eq<NS::M>, repr<NS::M>>;                              \
    const py::ModelDef k##M##Def = {                                                        \
        "builtins." #M, DOC, k##M##Fields, std::size(k##M##Fields),                     \
        py::Signature{#M ".__new__", k##M##Names, std::size(k##M##Names)},                  \
        M##Ops::basicsize, M##Ops::offset, M##Ops::construct, M##Ops::destroy,              \
        M##Ops::equal, M##Ops::repr, py::Entry<k##M##Class>::slots};                        \
    py::ModelClass k##M##Class(k##M##Def);

#define F(M, KIND, NAME) py::Field<t::M, KIND, &t::M::NAME>::def(#NAME)
#define NAMES(...) {__VA_ARGS__}

using Str = py::Plain<std::string>;
using OStr = py::Optional<std::string>;
using OI32 = py::Optional<std::int32_t>;
using OI64 = py::Optional<std::int64_t>;
using ColumnTypeNameKind = py::Enum<std::int32_t, kColumnTypeName>;
using TableTypeKind = py::Enum<std::int32_t, kTableType>;
using DataSourceFormatKind = py::Enum<std::int32_t, kDataSourceFormat>;
using HistoryStatusKind = py::OptEnum<std::int32_t, kHistoryStatus>;
using PropertiesKind = py::StrMap<std::map<std::string, std::string>>;
using TableMember = py::OneofMember<VariantMember<DepVariant, t::TableDependency>>;
using FunctionMember = py::OneofMember<VariantMember<DepVariant, t::FunctionDependency>>;

}  // namespace

// The signatures double as the class documentation.
#define DOC_COLUMN "Column(name=None, type_text=None, type_json=None, position=None, type_name=None, type_precision=None, type_scale=None, type_interval_type=None, comment=None, nullable=None, partition_index=None, column_id=None)\n--\n\n"
#define DOC_TABLE "Table(name=None, catalog_name=None, schema_name=None, table_type=None, data_source_format=None, columns=None, storage_location=None, view_definition=None, view_dependencies=None, owner=None, comment=None, properties=None, storage_credential_name=None, full_name=None, created_at=None, created_by=None, updated_at=None, updated_by=None, deleted_at=None, table_id=None)\n--\n\n"

namespace {

MODEL(t, Column, DOC_COLUMN,
      NAMES("name", "type_text", "type_json", "position", "type_name", "type_precision",
            "type_scale", "type_interval_type", "comment", "nullable", "partition_index",
            "column_id"),
      F(Column, Str, name), F(Column, Str, type_text), F(Column, Str, type_json),
      F(Column, OI32, position), F(Column, ColumnTypeNameKind, type_name),
      F(Column, OI32, type_precision), F(Column, OI32, type_scale),
      F(Column, OStr, type_interval_type), F(Column, OStr, comment),
      F(Column, py::Optional<bool>, nullable), F(Column, OI32, partition_index),
      F(Column, OStr, column_id))

MODEL(t, TableDependency, "TableDependency(table_full_name=None)\n--\n\n", NAMES("table_full_name"), F(TableDependency, Str, table_full_name))
MODEL(t, FunctionDependency, "FunctionDependency(function_full_name=None)\n--\n\n", NAMES("function_full_name"),
      F(FunctionDependency, Str, function_full_name))
MODEL(t, Dependency, "Dependency(table=None, function=None)\n--\n\n", NAMES("table", "function"),
      (py::Field<t::Dependency, TableMember, &t::Dependency::dependency>::def("table")),
      (py::Field<t::Dependency, FunctionMember, &t::Dependency::dependency>::def("function")))
MODEL(t, DependencyList, "DependencyList(dependencies=None)\n--\n\n", NAMES("dependencies"),
      F(DependencyList, py::MsgList<t::Dependency>, dependencies))
MODEL(t, Counters, "Counters(refreshed_at=None, created=None, flag=None, status=None, tags=None)\n--\n\n", NAMES("refreshed_at", "created", "flag", "status", "tags"),
      F(Counters, py::Plain<std::int64_t>, refreshed_at),
      F(Counters, py::Plain<std::int32_t>, created), F(Counters, py::Plain<bool>, flag),
      F(Counters, HistoryStatusKind, status),
      F(Counters, py::StrList, tags))

MODEL(t, Table, DOC_TABLE,
      NAMES("name", "catalog_name", "schema_name", "table_type", "data_source_format", "columns",
            "storage_location", "view_definition", "view_dependencies", "owner", "comment",
            "properties", "storage_credential_name", "full_name", "created_at", "created_by",
            "updated_at", "updated_by", "deleted_at", "table_id"),
      F(Table, Str, name), F(Table, Str, catalog_name), F(Table, Str, schema_name),
      F(Table, TableTypeKind, table_type),
      F(Table, DataSourceFormatKind, data_source_format),
      F(Table, py::MsgList<t::Column>, columns), F(Table, OStr, storage_location),
      F(Table, OStr, view_definition),
      F(Table, py::Nested<std::optional<t::DependencyList>>, view_dependencies),
      F(Table, OStr, owner), F(Table, OStr, comment),
      F(Table, PropertiesKind, properties),
      F(Table, OStr, storage_credential_name), F(Table, Str, full_name),
      F(Table, OI64, created_at), F(Table, OStr, created_by), F(Table, OI64, updated_at),
      F(Table, OStr, updated_by), F(Table, OI64, deleted_at), F(Table, OStr, table_id))

}  // namespace

namespace common::py {
template <> ModelClass& model_class<t::Column>() { return kColumnClass; }
template <> ModelClass& model_class<t::Table>() { return kTableClass; }
template <> ModelClass& model_class<t::TableDependency>() { return kTableDependencyClass; }
template <> ModelClass& model_class<t::FunctionDependency>() { return kFunctionDependencyClass; }
template <> ModelClass& model_class<t::Dependency>() { return kDependencyClass; }
template <> ModelClass& model_class<t::DependencyList>() { return kDependencyListClass; }
template <> ModelClass& model_class<t::Counters>() { return kCountersClass; }
}  // namespace common::py

namespace {

// A table as a reply could bring it: raw enum numbers that name no value.
PyObject* raw_table(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "raw_table(table_type, data_source_format, type_name)");
        return nullptr;
    }
    t::Table table;
    table.table_type = static_cast<std::int32_t>(PyLong_AsLong(args[0]));
    table.data_source_format = static_cast<std::int32_t>(PyLong_AsLong(args[1]));
    t::Column c;
    c.type_name = static_cast<std::int32_t>(PyLong_AsLong(args[2]));
    table.columns.push_back(c);
    if (PyErr_Occurred()) return nullptr;
    return py::wrap(std::move(table));
}

PyObject* raw_counters(PyObject*, PyObject* arg) {
    t::Counters c;
    c.status = static_cast<std::int32_t>(PyLong_AsLong(arg));
    if (PyErr_Occurred()) return nullptr;
    return py::wrap(std::move(c));
}

// Reads the stored numbers of a table (they stay raw where a getter hides them).
PyObject* stored_numbers(PyObject*, PyObject* obj) {
    t::Table table;
    if (!py::extract(obj, table)) return nullptr;
    return Py_BuildValue("(ii)", table.table_type, table.data_source_format);
}

// Holds a read on an object while calling back into Python, to show the
// outcome of overlapping access.
PyObject* while_reading(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    if (!py::acquire_read(args[0])) return nullptr;
    PyObject* r = PyObject_CallNoArgs(args[1]);
    py::release_read(args[0]);
    return r;
}
PyObject* while_writing(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return nullptr;
    if (!py::acquire_write(args[0])) return nullptr;
    PyObject* r = PyObject_CallNoArgs(args[1]);
    py::release_write(args[0]);
    return r;
}

PyMethodDef kFunctions[] = {
    {"raw_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw_table)), METH_FASTCALL, nullptr},
    {"raw_counters", raw_counters, METH_O, nullptr},
    {"stored_numbers", stored_numbers, METH_O, nullptr},
    {"while_reading", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(while_reading)), METH_FASTCALL, nullptr},
    {"while_writing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(while_writing)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* m) {
    struct {
        const char* name;
        PyObject* type;
    } classes[] = {
        {"TableType", kTableType.type()},
        {"VolumeType", kVolumeType.type()},
        {"DataSourceFormat", kDataSourceFormat.type()},
        {"ColumnTypeName", kColumnTypeName.type()},
        {"HistoryStatus", kHistoryStatus.type()},
        {"Column", kColumnClass.type()},
        {"Table", kTableClass.type()},
        {"TableDependency", kTableDependencyClass.type()},
        {"FunctionDependency", kFunctionDependencyClass.type()},
        {"Dependency", kDependencyClass.type()},
        {"DependencyList", kDependencyListClass.type()},
        {"Counters", kCountersClass.type()},
    };
    for (auto& c : classes) {
        if (c.type == nullptr || !py::add(m, c.name, c.type)) return -1;
    }
    for (PyMethodDef* d = kFunctions; d->ml_name != nullptr; ++d) {
        if (!py::add_function(m, d)) return -1;
    }
    return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_client_pytest", nullptr, 0, nullptr, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__client_pytest(void) {
    return PyModuleDef_Init(&kModule);
}
