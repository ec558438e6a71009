/*
 * Builds the field tables and record descriptors that tell a JSON reader how to fill the test
 * structs. Each row ties a pair of key spellings to a byte offset, a value type, a presence and,
 * where the member's C++ type calls for it, a set of operations. The rows are gathered into one
 * array per struct, and record() wraps each array together with the dialect it is read under.
 * Nested messages link descriptors by address, so ListTablesResponse leads to Table and Table to
 * Column. Offsets and operations work on untyped memory, so the compiler does not notice a row
 * that disagrees with its struct.
 */
#include "json_test_records.hpp"

#include <cstddef>

// Field offsets of structs with std::string members.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace jt {

namespace {

template <class V, std::size_t I>
constexpr FieldOps kVariantOps{
    // emplace destroys whatever alternative was held, so selecting one member drops its sibling,
    // and the returned pointer addresses a fresh, default-built value. The last operation puts the
    // variant back to alternative 0, which no row below uses for a field.
    [](void* s) -> void* { return &static_cast<V*>(s)->template emplace<I>(); },
    nullptr, nullptr, nullptr,
    [](void* s) { static_cast<V*>(s)->template emplace<0>(); }};

// Short names keep each row readable. The arguments of row() are positional, so a row that gives a
// cardinality must also spell out its presence, even when that is Imp.
constexpr auto S = FieldType::String;
constexpr auto I32 = FieldType::Int32;
constexpr auto I64 = FieldType::Int64;
constexpr auto Opt = Presence::Explicit;
constexpr auto Imp = Presence::Implicit;
constexpr auto Member = Presence::Member;
constexpr auto One = Cardinality::Singular;
constexpr auto List = Cardinality::Repeated;

// Keeps the pointer to the field array rather than a copy, so the array must outlive the
// descriptor; the ones passed here have static storage.
constexpr RecordDesc record(std::string_view name, const FieldDesc* fields, std::size_t n, const Dialect* dialect,
                            const OneofInfo* oneofs = nullptr) {
    // The oneof count is 1 or 0 depending on whether a pointer was given. A record with two groups
    // would have only its first one counted.
    return RecordDesc{name, "", "", fields, static_cast<std::uint32_t>(n), oneofs, oneofs ? 1u : 0u, 0, 0, nullptr,
                      dialect};
}

const FieldDesc kColumnFields[] = {
    row("name", "name", offsetof(Column, name), S),
    row("position", "position", offsetof(Column, position), I32, Opt),
};

// The operations follow the member's type: table_type takes the plain enum set and catalog_type
// the optional one. Likewise columns and primary share kColumnRecord but go through vector and
// optional operations. Only the address of that descriptor is needed, so it can be defined further
// down.
const FieldDesc kTableFields[] = {
    row("name", "name", offsetof(Table, name), S),
    row("table_type", "tableType", offsetof(Table, table_type), FieldType::Enum, Imp, One, nullptr, &kTableType,
        &kInt32EnumOps),
    row("columns", "columns", offsetof(Table, columns), FieldType::Message, Imp, List, &kColumnRecord, nullptr,
        &kVectorOps<Column>),
    row("properties", "properties", offsetof(Table, properties), S, Imp, Cardinality::Map, nullptr, nullptr,
        &kMapOps<std::map<std::string, std::string>>),
    row("comment", "comment", offsetof(Table, comment), S, Opt),
    row("created_at", "createdAt", offsetof(Table, created_at), I64, Opt),
    row("version", "version", offsetof(Table, version), I64),
    row("count", "count", offsetof(Table, count), I32),
    row("deleted", "deleted", offsetof(Table, deleted), FieldType::Bool),
    row("browse_only", "browseOnly", offsetof(Table, browse_only), FieldType::Bool, Opt),
    row("tags", "tags", offsetof(Table, tags), S, Imp, List),
    row("catalog_type", "catalogType", offsetof(Table, catalog_type), FieldType::Enum, Opt, One, nullptr,
        &kCatalogType, &kOptionalInt32EnumOps),
    row("primary", "primary", offsetof(Table, primary), FieldType::Message, Opt, One, &kColumnRecord, nullptr,
        &kOptionalOps<Column>),
};

const FieldDesc kListTablesFields[] = {
    row("tables", "tables", offsetof(ListTablesResponse, tables), FieldType::Message, Imp, List, &kTableRecord,
        nullptr, &kVectorOps<Table>),
    row("next_page_token", "nextPageToken", offsetof(ListTablesResponse, next_page_token), S, Opt),
};

using ArgValue = decltype(FunctionArg::value);
// The last two numbers match the position of the group's first row and its row count: alias is row
// 0, and two rows belong to the group.
const OneofInfo kFunctionArgOneofs[] = {{"value", 0, 0, 2}};
// Both rows carry the same offset, that of the variant itself; only the index given to
// kVariantOps, 1 or 2, tells alias from constant.
const FieldDesc kFunctionArgFields[] = {
    row("alias", "alias", offsetof(FunctionArg, value), S, Member, One, nullptr, nullptr, &kVariantOps<ArgValue, 1>,
        0),
    row("constant", "constant", offsetof(FunctionArg, value), S, Member, One, nullptr, nullptr,
        &kVariantOps<ArgValue, 2>, 0),
};

const FieldDesc kFunctionRefFields[] = {
    row("function_name", "functionName", offsetof(FunctionRef, function_name), S),
    row("using", "using", offsetof(FunctionRef, using_), FieldType::Message, Imp, List, &kFunctionArgRecord, nullptr,
        &kVectorOps<FunctionArg>),
};

using PolicyFunction = decltype(PolicyInfo::function);
// Four plain rows come first (name, id, to_principals, created_at), so the group starts at 4 and
// covers row_filter and column_mask. Adding or moving a row ahead of them means changing this
// number too.
const OneofInfo kPolicyOneofs[] = {{"function", 0, 4, 2}};
const FieldDesc kPolicyFields[] = {
    row("name", "name", offsetof(PolicyInfo, name), S),
    row("id", "id", offsetof(PolicyInfo, id), S, Opt),
    row("to_principals", "toPrincipals", offsetof(PolicyInfo, to_principals), S, Imp, List),
    row("created_at", "createdAt", offsetof(PolicyInfo, created_at), I64, Opt),
    row("row_filter", "rowFilter", offsetof(PolicyInfo, function), FieldType::Message, Member, One,
        &kFunctionRefRecord, nullptr, &kVariantOps<PolicyFunction, 1>, 0),
    row("column_mask", "columnMask", offsetof(PolicyInfo, function), FieldType::Message, Member, One,
        &kFunctionRefRecord, nullptr, &kVariantOps<PolicyFunction, 2>, 0),
};

inline constexpr EnumValue kAuthValues[] = {
    {"AUTHENTICATION_TYPE_UNSPECIFIED", 0}, {"TOKEN", 1}, {"OAUTH_CLIENT_CREDENTIALS", 2}};
// The count 3 is written by hand and must follow the length of kAuthValues.
inline constexpr EnumDesc kAuthenticationType{"AuthenticationType", "", kAuthValues, 3, true};

const FieldDesc kRecipientFields[] = {
    row("id", "id", offsetof(Recipient, id), S, Opt),
    row("name", "name", offsetof(Recipient, name), S),
    row("authentication_type", "authenticationType", offsetof(Recipient, authentication_type), FieldType::Enum, Imp,
        One, nullptr, &kAuthenticationType, &kInt32EnumOps),
    row("created_at", "createdAt", offsetof(Recipient, created_at), I64, Opt),
};

using Credentials = decltype(TemporaryCredential::credentials);
// Starts at 1 because expiration_time, at row 0, lies outside the group.
const OneofInfo kTemporaryCredentialOneofs[] = {{"credentials", 0, 1, 2}};
const FieldDesc kTemporaryCredentialFields[] = {
    row("expiration_time", "expirationTime", offsetof(TemporaryCredential, expiration_time), I64, Opt),
    row("aws_temp_credentials", "awsTempCredentials", offsetof(TemporaryCredential, credentials), S, Member, One,
        nullptr, nullptr, &kVariantOps<Credentials, 1>, 0),
    row("azure_aad", "azureAad", offsetof(TemporaryCredential, credentials), S, Member, One, nullptr, nullptr,
        &kVariantOps<Credentials, 2>, 0),
};

const FieldDesc kAcceleratorFields[] = {
    row("kind", "kind", offsetof(AcceleratorSpec, kind), S),
    row("count", "count", offsetof(AcceleratorSpec, count), I32),
};

const FieldDesc kEnvironmentFields[] = {
    row("name", "name", offsetof(Environment, name), S),
    row("base_image", "baseImage", offsetof(Environment, base_image), S),
    row("call_index", "callIndex", offsetof(Environment, call_index), FieldType::UInt32, Opt),
    row("accelerator", "accelerator", offsetof(Environment, accelerator), FieldType::Message, Opt, One,
        &kAcceleratorRecord, nullptr, &kOptionalOps<AcceleratorSpec>),
};

}  // namespace

// These have to be declared in the header as well: a namespace-scope const is otherwise local to
// its source file, and the tables above already take some of their addresses. std::size keeps each
// count in step with its array.
const RecordDesc kColumnRecord = record("Column", kColumnFields, std::size(kColumnFields), &kBitWidthDialect);
const RecordDesc kTableRecord = record("Table", kTableFields, std::size(kTableFields), &kBitWidthDialect);
const RecordDesc kListTablesRecord =
    record("ListTablesResponse", kListTablesFields, std::size(kListTablesFields), &kBitWidthDialect);
const RecordDesc kFunctionArgRecord =
    record("FunctionArg", kFunctionArgFields, std::size(kFunctionArgFields), &kBitWidthDialect, kFunctionArgOneofs);
const RecordDesc kFunctionRefRecord =
    record("FunctionRef", kFunctionRefFields, std::size(kFunctionRefFields), &kBitWidthDialect);
const RecordDesc kPolicyInfoRecord =
    record("PolicyInfo", kPolicyFields, std::size(kPolicyFields), &kBitWidthDialect, kPolicyOneofs);
// From here on the records use other dialects than the ones above, with AcceleratorSpec sharing
// that of the Environment that contains it.
const RecordDesc kRecipientRecord =
    record("Recipient", kRecipientFields, std::size(kRecipientFields), &kTypeNameDialect);
const RecordDesc kTemporaryCredentialRecord =
    record("TemporaryCredential", kTemporaryCredentialFields, std::size(kTemporaryCredentialFields),
           &kTypeNameDialect, kTemporaryCredentialOneofs);
const RecordDesc kAcceleratorRecord =
    record("AcceleratorSpec", kAcceleratorFields, std::size(kAcceleratorFields), &kControlPlaneDialect);
const RecordDesc kEnvironmentRecord =
    record("Environment", kEnvironmentFields, std::size(kEnvironmentFields), &kControlPlaneDialect);

}  // namespace jt
