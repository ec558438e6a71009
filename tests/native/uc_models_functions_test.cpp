// Golden tests of registered models, model versions, staging tables and
// functions.
#include <gtest/gtest.h>

#include "common/model/enums.hpp"
#include "uc/uc/functions/v1/functions.gen.hpp"
#include "uc/uc/model_versions/v1/model_versions.gen.hpp"
#include "uc/uc/registered_models/v1/registered_models.gen.hpp"
#include "uc/uc/staging_tables/v1/staging_tables.gen.hpp"
#include "uc_golden.hpp"

namespace {

using uc_golden::check_reads;
namespace m = common::model;

// Checks the readers and the JSON form of four related message groups in one table of rows. The
// request rows at its end mainly pin which fields are written and in what order.
TEST(UcModels, RegisteredModelsVersionsStaging) {
    // 64-bit numbers are read from a JSON number or a string and written as a string, so `version`
    // 12 and "12" both give "12". Status 3 is declared and becomes "READY"; the undeclared 7
    // remains a number. Keys such as `RunId` and `run-id` match neither accepted spelling and are
    // skipped.
    const auto* MV = &model_versions::v1::ModelVersion_message_table;
    const auto* LMV = &model_versions::v1::ListModelVersionsResponse_message_table;
    const auto* RM = &registered_models::v1::RegisteredModel_message_table;
    const auto* LRM = &registered_models::v1::ListRegisteredModelsResponse_message_table;
    // Array elements follow this message's own field order, in which `schema_name` comes before
    // `catalog_name`. ModelVersion and RegisteredModel have them the other way round, so
    // reordering fields changes what an array body means.
    const auto* ST = &staging_tables::v1::StagingTable_message_table;
    // An empty `new_name` is kept because its presence is tracked, whereas a null `owner` counts
    // as not given.
    const auto* URM = &registered_models::v1::UpdateRegisteredModelRequest_message_table;
    // `version` does not track presence: 2 is written as "2", but 0 is the default and disappears.
    const auto* UMV = &model_versions::v1::UpdateModelVersionRequest_message_table;
    // An empty body is accepted and written back empty, so neither the reader nor the writer
    // insists on any field of this request.
    const auto* FMV = &model_versions::v1::FinalizeModelVersionRequest_message_table;
    // The input lists the fields in reverse to show that the output follows the table's order and
    // not the order in which they were read.
    const auto* CMV = &model_versions::v1::CreateModelVersionRequest_message_table;
    const auto* CST = &staging_tables::v1::CreateStagingTableRequest_message_table;
    check_reads({
        {MV, R"({"runId":"r","storageLocation":"s","createdAt":1})",
         R"(json:{"run_id":"r","storage_location":"s","created_at":"1"})"},
        {MV, R"({"RunId":"r","run-id":"x"})", "json:{}"},
        {MV, R"({"modelName":"a","model_name":"a"})", "error:duplicate field `model_name` at line 1 column *"},
        {MV, R"({"version":"12"})", R"(json:{"version":"12"})"},
        {MV, R"({"version":12,"status":"READY"})", R"(json:{"version":"12","status":"READY"})"},
        {MV, R"({"status":3})", R"(json:{"status":"READY"})"},
        {MV, R"({"status":7})", R"(json:{"status":7})"},
        {MV, R"({"status":"ready"})", "error:invalid value: string \"ready\", expected a known enum variant name at line 1 column *"},
        {MV, R"({"browse_only":null})", "json:{}"},
        {MV, R"({"browse_only":false})", R"(json:{"browse_only":false})"},
        {MV, R"(["m","c","s"])", R"(json:{"model_name":"m","catalog_name":"c","schema_name":"s"})"},
        {LMV, R"({"modelVersions":[{}],"nextPageToken":"t"})", R"(json:{"model_versions":[{}],"next_page_token":"t"})"},
        {LMV, R"({"model_versions":[null]})", "error:invalid type: null, expected struct ModelVersion at line 1 column *"},
        {LRM, R"({"registeredModels":[{"name":"r"}],"next_page_token":"t"})",
         R"(json:{"registered_models":[{"name":"r"}],"next_page_token":"t"})"},
        {LRM, R"({"registered_models":null})", "json:{}"},
        {LRM, R"({"registered_models":[null]})", "error:invalid type: null, expected struct RegisteredModel at line 1 column *"},
        {RM, R"({"full_name":null,"owner":null,"browse_only":true})", R"(json:{"browse_only":true})"},
        {RM, R"({"fullName":"a","full_name":"b"})", "error:duplicate field `full_name` at line 1 column *"},
        {RM, R"(["n","c","s","f"])", R"(json:{"name":"n","catalog_name":"c","schema_name":"s","full_name":"f"})"},
        {ST, R"({"id":null,"stage_committed":null})", "json:{}"},
        {ST, R"({"stageCommitted":true})", R"(json:{"stage_committed":true})"},
        {ST, R"({"stagingLocation":"a","staging_location":"b"})", "error:duplicate field `staging_location` at line 1 column *"},
        {ST, R"(["i","n","s","c","l"])",
         R"(json:{"id":"i","name":"n","schema_name":"s","catalog_name":"c","staging_location":"l"})"},
        {ST, R"({"created_at":"5"})", R"(json:{"created_at":"5"})"},
        {URM, R"({"full_name":"f","new_name":"","owner":null})", R"(json:{"full_name":"f","new_name":""})"},
        {UMV, R"({"full_name":"f","version":2})", R"(json:{"full_name":"f","version":"2"})"},
        {UMV, R"({"full_name":"f","version":0})", R"(json:{"full_name":"f"})"},
        {FMV, "{}", "json:{}"},
        {CST, "{}", "json:{}"},
        {CMV, R"({"comment":"c","run_id":"r","source":"s","schema_name":"sc","catalog_name":"ca","model_name":"m"})",
         R"(json:{"model_name":"m","catalog_name":"ca","schema_name":"sc","source":"s","run_id":"r","comment":"c"})"},
    });
    // The JSON rows above show an undeclared status as the bare number 7; the debug text marks it
    // as `Unknown(7)` instead.
    model_versions::v1::ModelVersion v;
    v.status = m::from_number<model_versions::v1::ModelVersionStatus>(7);
    EXPECT_NE(m::debug_text(v).find("status: Unknown(7)"), std::string::npos);
}

// Besides reading and writing, this test pins how equality treats an unset nested message, which
// the JSON form alone would not show.
TEST(UcFunctions, WritersReadersEquality) {
    using namespace functions::v1;
    // `parameters` belongs to the nested message and not to Function, so at the top level it is
    // skipped, even with the wrong element type. In `[[{...}]]` the outer array is the nested
    // message by position, and its first element is the `parameters` list. An empty list inside a
    // present `input_params` leaves `{}`. `return_params` is a string here, so an object is
    // refused.
    const auto* F = &Function_message_table;
    // `position` and `type_precision` track presence, so 0 is written and null is not. The
    // unspecified `type_name` is a plain default and is left out.
    const auto* P = &FunctionParameterInfo_message_table;
    const auto* LF = &ListFunctionsResponse_message_table;
    const auto* CFR = &CreateFunctionRequest_message_table;
    // `is_deterministic` is a plain bool: false is the same as not given and is dropped, while a
    // true `is_null_call` is written.
    const auto* CF = &CreateFunction_message_table;
    // A null `owner` means no change is sent, while an empty string is sent as a value.
    const auto* UF = &UpdateFunctionRequest_message_table;
    check_reads({
        {CFR, "{}", "json:{}"},
        {CFR, R"({"function_info":{}})", R"(json:{"function_info":{}})"},
        {CF, R"({"is_deterministic":false,"is_null_call":true})", R"(json:{"is_null_call":true})"},
        {CF, R"({"routine_body_language":"l","routine_definition":"d","routine_body":"SQL"})",
         R"(json:{"routine_body":"SQL","routine_definition":"d","routine_body_language":"l"})"},
        {P, R"({"position":0})", R"(json:{"position":0})"},
        {P, R"({"position":null,"type_name":"COLUMN_TYPE_NAME_UNSPECIFIED"})", "json:{}"},
        {P, R"({"parameter_mode":7})", R"(json:{"parameter_mode":7})"},
        {P, R"({"type_precision":null})", "json:{}"},
        {P, R"({"type_precision":0,"type_name":"DECIMAL"})", R"(json:{"type_name":"DECIMAL","type_precision":0})"},
        {UF, R"({"name":"f","owner":null})", R"(json:{"name":"f"})"},
        {UF, R"({"name":"f","owner":""})", R"(json:{"name":"f","owner":""})"},
        {F, R"({"inputParams":{"parameters":[]},"routineBody":"SQL","isNullCall":true,"parameters":[1]})",
         R"(json:{"input_params":{},"is_null_call":true,"routine_body":"SQL"})"},
        {F, R"({"inputParams":[[{"name":"x","position":0}]]})",
         R"(json:{"input_params":{"parameters":[{"name":"x","position":0}]}})"},
        {F, R"({"input_params":null})", "json:{}"},
        {F, R"({"return_params":{}})", "error:invalid type: map, expected a string at line 1 column *"},
        {F, R"({"return_params":""})", R"(json:{"return_params":""})"},
        {F, R"({"name":"n","catalogName":"a","catalog_name":"b"})", "error:duplicate field `catalog_name` at line 1 column *"},
        {F, R"(["n","c","s"])", R"(json:{"name":"n","catalog_name":"c","schema_name":"s"})"},
        {F, R"([{"name":"n"}])", "error:invalid type: map, expected a string or null at line 1 column *"},
        {LF, "{}", "json:{}"},
        {LF, R"({"nextPageToken":""})", R"(json:{"next_page_token":""})"},
    });
    EXPECT_EQ(m::from_value_name<SqlDataAccess>("READS_SQL_DATA"), SqlDataAccess::READS_SQL_DATA);
    // A prefix of a declared name is not enough; the lookup compares the whole name, and the next
    // line shows that case counts too.
    EXPECT_FALSE(m::from_value_name<SqlDataAccess>("READS_SQL"));
    EXPECT_FALSE(m::from_value_name<SqlDataAccess>("reads_sql_data"));

    Function a, b;
    b.input_params.set(FunctionParameterInfos{});
    // Equality takes an unset `input_params` and an empty one as the same, although JSON
    // distinguishes them by writing `{}` for the second.
    EXPECT_EQ(a, b);
    // The added parameter holds only defaults, but the list now has one element instead of none,
    // and that is enough to make the functions differ.
    b.input_params.mut().parameters.emplace_back();
    EXPECT_NE(a, b);
    FunctionParameterInfo p;
    p.parameter_mode = m::from_number<ParameterMode>(7);
    EXPECT_NE(m::debug_text(p).find("parameter_mode: Unknown(7)"), std::string::npos);
}

}  // namespace
