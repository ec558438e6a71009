#include "json_test_records.hpp"

namespace jt {

namespace {

template <class V, std::size_t I>
constexpr FieldOps kVariantOps{
    [](void* s) -> void* { return &static_cast<V*>(s)->template emplace<I>(); },
    nullptr, nullptr, nullptr,
    [](void* s) { static_cast<V*>(s)->template emplace<0>(); }};

const FieldDesc kColumnFields[] = {
    {"name", "name", "", Kind::string, JT_FIELD(Column, name)},
    {"position", "position", "", Kind::optional_int32, JT_FIELD(Column, position)},
};

const FieldDesc kTableFields[] = {
    {"name", "name", "", Kind::string, JT_FIELD(Table, name)},
    {"table_type", "table_type", "tableType", Kind::enumeration, JT_FIELD(Table, table_type), nullptr, &kTableType,
     &kInt32EnumOps},
    {"columns", "columns", "", Kind::message_list, JT_FIELD(Table, columns), &kColumnRecord, nullptr,
     &kVectorOps<Column>},
    {"properties", "properties", "", Kind::string_map, JT_FIELD(Table, properties), nullptr, nullptr,
     &kMapOps<std::map<std::string, std::string>>},
    {"comment", "comment", "", Kind::optional_string, JT_FIELD(Table, comment)},
    {"created_at", "created_at", "createdAt", Kind::optional_int64, JT_FIELD(Table, created_at)},
    {"version", "version", "", Kind::int64, JT_FIELD(Table, version)},
    {"count", "count", "", Kind::int32, JT_FIELD(Table, count)},
    {"deleted", "deleted", "", Kind::boolean, JT_FIELD(Table, deleted)},
    {"browse_only", "browse_only", "browseOnly", Kind::optional_bool, JT_FIELD(Table, browse_only)},
    {"tags", "tags", "", Kind::string_list, JT_FIELD(Table, tags)},
    {"catalog_type", "catalog_type", "catalogType", Kind::optional_enum, JT_FIELD(Table, catalog_type), nullptr,
     &kCatalogType, &kOptionalInt32EnumOps},
    {"primary", "primary", "", Kind::message, JT_FIELD(Table, primary), &kColumnRecord, nullptr,
     &kOptionalOps<Column>},
};

const FieldDesc kListTablesFields[] = {
    {"tables", "tables", "", Kind::message_list, JT_FIELD(ListTablesResponse, tables), &kTableRecord, nullptr,
     &kVectorOps<Table>},
    {"next_page_token", "next_page_token", "nextPageToken", Kind::optional_string,
     JT_FIELD(ListTablesResponse, next_page_token)},
};

using ArgValue = decltype(FunctionArg::value);
const std::string_view kFunctionArgOneofs[] = {"value"};
const FieldDesc kFunctionArgFields[] = {
    {"alias", "alias", "", Kind::oneof_string, JT_FIELD(FunctionArg, value), nullptr, nullptr,
     &kVariantOps<ArgValue, 1>, 0},
    {"constant", "constant", "", Kind::oneof_string, JT_FIELD(FunctionArg, value), nullptr, nullptr,
     &kVariantOps<ArgValue, 2>, 0},
};

const FieldDesc kFunctionRefFields[] = {
    {"function_name", "function_name", "functionName", Kind::string, JT_FIELD(FunctionRef, function_name)},
    {"using", "using", "", Kind::message_list, JT_FIELD(FunctionRef, using_), &kFunctionArgRecord, nullptr,
     &kVectorOps<FunctionArg>},
};

using PolicyFunction = decltype(PolicyInfo::function);
const std::string_view kPolicyOneofs[] = {"function"};
const FieldDesc kPolicyFields[] = {
    {"name", "name", "", Kind::string, JT_FIELD(PolicyInfo, name)},
    {"id", "id", "", Kind::optional_string, JT_FIELD(PolicyInfo, id)},
    {"to_principals", "to_principals", "toPrincipals", Kind::string_list, JT_FIELD(PolicyInfo, to_principals)},
    {"created_at", "created_at", "createdAt", Kind::optional_int64, JT_FIELD(PolicyInfo, created_at)},
    {"row_filter", "row_filter", "rowFilter", Kind::oneof_message, JT_FIELD(PolicyInfo, function),
     &kFunctionRefRecord, nullptr, &kVariantOps<PolicyFunction, 1>, 0},
    {"column_mask", "column_mask", "columnMask", Kind::oneof_message, JT_FIELD(PolicyInfo, function),
     &kFunctionRefRecord, nullptr, &kVariantOps<PolicyFunction, 2>, 0},
};

inline constexpr EnumValue kAuthValues[] = {
    {"AUTHENTICATION_TYPE_UNSPECIFIED", 0}, {"TOKEN", 1}, {"OAUTH_CLIENT_CREDENTIALS", 2}};
inline constexpr EnumDesc kAuthenticationType{"AuthenticationType", kAuthValues, 3};

const FieldDesc kRecipientFields[] = {
    {"id", "id", "", Kind::optional_string, JT_FIELD(Recipient, id)},
    {"name", "name", "", Kind::string, JT_FIELD(Recipient, name)},
    {"authentication_type", "authentication_type", "authenticationType", Kind::enumeration,
     JT_FIELD(Recipient, authentication_type), nullptr, &kAuthenticationType, &kInt32EnumOps},
    {"created_at", "created_at", "createdAt", Kind::optional_int64, JT_FIELD(Recipient, created_at)},
};

using Credentials = decltype(TemporaryCredential::credentials);
const std::string_view kTemporaryCredentialOneofs[] = {"credentials"};
const FieldDesc kTemporaryCredentialFields[] = {
    {"expiration_time", "expiration_time", "expirationTime", Kind::optional_int64,
     JT_FIELD(TemporaryCredential, expiration_time)},
    {"aws_temp_credentials", "aws_temp_credentials", "awsTempCredentials", Kind::oneof_string,
     JT_FIELD(TemporaryCredential, credentials), nullptr, nullptr, &kVariantOps<Credentials, 1>, 0},
    {"azure_aad", "azure_aad", "azureAad", Kind::oneof_string, JT_FIELD(TemporaryCredential, credentials), nullptr,
     nullptr, &kVariantOps<Credentials, 2>, 0},
};

const FieldDesc kAcceleratorFields[] = {
    {"kind", "kind", "", Kind::string, JT_FIELD(AcceleratorSpec, kind)},
    {"count", "count", "", Kind::int32, JT_FIELD(AcceleratorSpec, count)},
};

const FieldDesc kEnvironmentFields[] = {
    {"name", "name", "", Kind::string, JT_FIELD(Environment, name)},
    {"base_image", "baseImage", "base_image", Kind::string, JT_FIELD(Environment, base_image)},
    {"call_index", "callIndex", "call_index", Kind::optional_uint32, JT_FIELD(Environment, call_index)},
    {"accelerator", "accelerator", "", Kind::message, JT_FIELD(Environment, accelerator), &kAcceleratorRecord,
     nullptr, &kOptionalOps<AcceleratorSpec>},
};

}  // namespace

const RecordDesc kColumnRecord{"Column", kColumnFields, std::size(kColumnFields), &kCatalogDialect};
const RecordDesc kTableRecord{"Table", kTableFields, std::size(kTableFields), &kCatalogDialect};
const RecordDesc kListTablesRecord{"ListTablesResponse", kListTablesFields, std::size(kListTablesFields),
                                  &kCatalogDialect};
const RecordDesc kFunctionArgRecord{"FunctionArg",      kFunctionArgFields, std::size(kFunctionArgFields),
                                    &kCatalogDialect,   RecordMode::oneof,  kFunctionArgOneofs,
                                    1};
const RecordDesc kFunctionRefRecord{"FunctionRef", kFunctionRefFields, std::size(kFunctionRefFields),
                                    &kCatalogDialect};
const RecordDesc kPolicyInfoRecord{"PolicyInfo",     kPolicyFields,     std::size(kPolicyFields),
                                   &kCatalogDialect, RecordMode::oneof, kPolicyOneofs,
                                   1};
const RecordDesc kRecipientRecord{"Recipient", kRecipientFields, std::size(kRecipientFields),
                                  &kCatalogSecondGroupDialect};
const RecordDesc kTemporaryCredentialRecord{"TemporaryCredential",
                                            kTemporaryCredentialFields,
                                            std::size(kTemporaryCredentialFields),
                                            &kCatalogSecondGroupDialect,
                                            RecordMode::oneof,
                                            kTemporaryCredentialOneofs,
                                            1};
const RecordDesc kAcceleratorRecord{"AcceleratorSpec", kAcceleratorFields, std::size(kAcceleratorFields),
                                    &kControlPlaneDialect};
const RecordDesc kEnvironmentRecord{"Environment", kEnvironmentFields, std::size(kEnvironmentFields),
                                    &kControlPlaneDialect};

}  // namespace jt
