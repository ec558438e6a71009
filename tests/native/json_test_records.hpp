// Small record tables shaped like the families' replies, for the reader tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/record.hpp"

namespace jt {

using namespace common::json;

using common::model::Cardinality;
using common::model::FieldType;
using common::model::OneofInfo;
using common::model::Presence;

// One row of a hand-made table (the generator's rows, by hand).
constexpr FieldDesc row(std::string_view name, std::string_view json_name, std::uint32_t offset, FieldType type,
                        Presence presence = Presence::Implicit, Cardinality card = Cardinality::Singular,
                        const RecordDesc* message = nullptr, const EnumDesc* enumeration = nullptr,
                        const FieldOps* ops = nullptr, std::int16_t oneof = -1) {
    // The initializer is positional and follows FieldDesc's member order, not the parameter order:
    // card goes before presence here. A row that passes no oneof carries -1.
    return FieldDesc{name, json_name, "", "", 0, offset, type, card, presence, 0, oneof, message, enumeration, ops};
}

// --- first group: a table page ---
inline constexpr EnumValue kTableTypeValues[] = {
    {"TABLE_TYPE_UNSPECIFIED", 0}, {"MANAGED", 1}, {"EXTERNAL", 2}, {"VIEW", 3},
    {"MATERIALIZED_VIEW", 4},      {"STREAMING_TABLE", 5}, {"FOREIGN", 7}, {"METRIC_VIEW", 9}};
// The 8 is the length of kTableTypeValues, kept by hand, so it must change with the list. The
// numbers have gaps, so an entry's index is not its number: METRIC_VIEW sits at index 7 with
// number 9.
inline constexpr EnumDesc kTableType{"TableType", "", kTableTypeValues, 8, true};

inline constexpr EnumValue kCatalogTypeValues[] = {{"CATALOG_TYPE_UNSPECIFIED", 0}, {"MANAGED_CATALOG", 1}};
inline constexpr EnumDesc kCatalogType{"CatalogType", "", kCatalogTypeValues, 2, true};

struct Column {
    std::string name;
    // Optional keeps a missing position apart from position 0.
    std::optional<std::int32_t> position;
    bool operator==(const Column&) const = default;
};

struct Table {
    std::string name;
    // The enum is held as its plain number, so a value that kTableType does not list fits as well.
    std::int32_t table_type = 0;
    std::vector<Column> columns;
    std::map<std::string, std::string> properties;
    std::optional<std::string> comment;
    // An absent time stays distinct from 0 here, while version below reads 0 in both cases.
    std::optional<std::int64_t> created_at;
    std::int64_t version = 0;
    std::int32_t count = 0;
    bool deleted = false;
    std::optional<bool> browse_only;
    std::vector<std::string> tags;
    std::optional<std::int32_t> catalog_type;
    std::optional<Column> primary;
    // Compares member by member, using Column's own operator for columns and primary; the order of
    // columns and tags counts.
    bool operator==(const Table&) const = default;
};

struct ListTablesResponse {
    std::vector<Table> tables;
    std::optional<std::string> next_page_token;
    bool operator==(const ListTablesResponse&) const = default;
};

// A const at namespace scope has internal linkage by default; extern lets the tests that include
// this header share one definition.
extern const RecordDesc kColumnRecord;
extern const RecordDesc kTableRecord;
extern const RecordDesc kListTablesRecord;

// --- first group: a record with a oneof group ---
struct FunctionArg {
    // Two alternatives have the same type, so std::get by type does not compile and code must go
    // by index: 0 for nothing set, 1 for alias, 2 for constant.
    std::variant<std::monostate, std::string, std::string> value;  // alias, constant
};
struct FunctionRef {
    std::string function_name;
    std::vector<FunctionArg> using_;
};
struct PolicyInfo {
    std::string name;
    std::optional<std::string> id;
    std::vector<std::string> to_principals;
    std::optional<std::int64_t> created_at;
    // As in FunctionArg, only the index tells a row filter (1) from a column mask (2).
    std::variant<std::monostate, FunctionRef, FunctionRef> function;  // row_filter, column_mask
};
extern const RecordDesc kFunctionArgRecord;
extern const RecordDesc kFunctionRefRecord;
extern const RecordDesc kPolicyInfoRecord;

// --- second group ---
struct Recipient {
    std::optional<std::string> id;
    std::string name;
    std::int32_t authentication_type = 0;
    std::optional<std::int64_t> created_at;
};
extern const RecordDesc kRecipientRecord;

struct TemporaryCredential {
    std::optional<std::int64_t> expiration_time;
    std::variant<std::monostate, std::string, std::string> credentials;
};
extern const RecordDesc kTemporaryCredentialRecord;

// --- control plane ---
struct AcceleratorSpec {
    std::string kind;
    std::int32_t count = 0;
};
struct Environment {
    std::string name;
    std::string base_image;
    std::optional<std::uint32_t> call_index;
    std::optional<AcceleratorSpec> accelerator;
};
extern const RecordDesc kAcceleratorRecord;
extern const RecordDesc kEnvironmentRecord;

// Reads `body` as T; returns the error text, or "" on success.
template <class T>
std::string read_error(std::string_view body, const RecordDesc& desc, T* out = nullptr) {
    // desc must be the table for T, since nothing in the signature ties the two together. T is
    // deduced from out, so a call without out has to name it.
    auto r = from_slice<T>(body, desc);
    // On failure the function leaves here, so *out keeps its earlier contents.
    if (!r.ok()) return r.error().text();
    if (out) *out = std::move(r).value();
    return "";
}

}  // namespace jt
