// Golden tests of the table service's messages: writers, readers, debug text.
#include <gtest/gtest.h>

#include "common/model/enums.hpp"
#include "uc/uc/tables/v1/tables.gen.hpp"
#include "uc_golden.hpp"

namespace {

using namespace tables::v1;
using uc_golden::check_reads;
using uc_golden::check_writes;
namespace m = common::model;

// Gives a column with nothing but a name, which the writer turns into `{"name":"a"}` because every
// other field is still at its default or unset.
Column column(std::string name) {
    Column c;
    c.name = std::move(name);
    return c;
}

TEST(UcTablesWriter, CreateTableRequest) {
    // Each row has a label, a function that fills in the request, and the exact JSON expected. The
    // short rows show what is not dropped: a nested message that was set but is empty, and an enum
    // number without a name.
    check_writes<CreateTableRequest>({
        {"all defaults", [](CreateTableRequest&) {}, "{}"},
        {"set empty dependency list",
         [](CreateTableRequest& r) { r.view_dependencies.set(DependencyList{}); }, R"({"view_dependencies":{}})"},
        {"unknown table type is a bare number", [](CreateTableRequest& r) { r.table_type = m::from_number<TableType>(6); },
         R"({"table_type":6})"},
        {"every kind, in declaration order",
         [](CreateTableRequest& r) {
             r.name = "t";
             // Here `schema_name` is written before `catalog_name`. Table has the two the other
             // way round, as its array row in the reader test shows, so the order of one cannot be
             // assumed for the other.
             r.schema_name = "s";
             r.catalog_name = "c";
             r.table_type = TableType::MANAGED;
             r.data_source_format = DataSourceFormat::LANCE;
             r.columns = {column("a")};
             // Assigning an empty string still marks the optional field as set, so
             // `"storage_location":""` must appear in the output.
             r.storage_location = "";
             r.comment = "x";
             r.properties = {{"k", "v"}};
             r.view_definition = "select 1";
             Dependency d;
             // The case number and the member are assigned separately, so code that fills a
             // Dependency by hand has to keep them in step: 1 goes with `table`, 2 with
             // `function`.
             d.dependency_case = 1;
             d.table.set(TableDependency{"c.s.t", {}});
             // Going through `mut()` is enough to make `view_dependencies` present, with no `set`
             // before it. The second Dependency selects no member and is written as `{}`, so the
             // list keeps its length of two.
             r.view_dependencies.mut().dependencies = {d, Dependency{}};
         },
         R"({"name":"t","schema_name":"s","catalog_name":"c","table_type":"MANAGED","data_source_format":"LANCE",)"
         R"("columns":[{"name":"a"}],"storage_location":"","comment":"x","properties":{"k":"v"},)"
         R"("view_definition":"select 1","view_dependencies":{"dependencies":[{"table":{"table_full_name":"c.s.t"}},{}]}})"},
    });
    // Set-but-empty nested message: written, yet equal to unset.
    CreateTableRequest a, b;
    a.view_dependencies.set(DependencyList{});
    // Since equality ignores the difference, the "set empty dependency list" row above is what
    // proves that the empty message is written.
    EXPECT_EQ(a, b);
}

TEST(UcTablesWriter, ColumnAndDependencies) {
    // Fields that track presence are written once assigned, whatever the value, so false, 0 and ""
    // all appear here. The integers in this message come out as bare numbers, unlike 64-bit ones
    // such as `created_at`, which are quoted.
    check_writes<Column>({
        {"nullable false is written", [](Column& c) { c.nullable = false; }, R"({"nullable":false})"},
        {"position 0 is a bare 0", [](Column& c) { c.position = 0; }, R"({"position":0})"},
        {"optional numbers and strings",
         [](Column& c) {
             c.name = "n";
             c.type_text = "int";
             // The enumerator has a trailing underscore because NULL is a macro in C++. The JSON
             // name is still "NULL", so enumerator spelling and wire name are not interchangeable.
             c.type_name = ColumnTypeName::NULL_;
             // A negative value passes through unchanged, as the bare number -1.
             c.type_precision = -1;
             c.type_scale = 2;
             c.type_interval_type = "";
             c.partition_index = 0;
             c.column_id = "id";
         },
         R"({"name":"n","type_text":"int","type_name":"NULL","type_precision":-1,"type_scale":2,)"
         R"("type_interval_type":"","partition_index":0,"column_id":"id"})"},
    });
    // A selected member is written even when it is empty, which tells `{"function":{}}` apart from
    // `{}`, where nothing was selected.
    check_writes<Dependency>({
        {"no member", [](Dependency&) {}, "{}"},
        {"function member with nothing to write",
         [](Dependency& d) {
             d.dependency_case = 2;
             d.function.set(FunctionDependency{});
         },
         R"({"function":{}})"},
    });
    // `table_full_name` is a plain string without presence, so its empty default is dropped.
    check_writes<TableDependency>({{"empty", [](TableDependency&) {}, "{}"}});
}

TEST(UcTablesReader, Table) {
    const auto* T = &Table_message_table;
    // Integers may arrive as floats or as exponent strings if they are whole: "4.2e1" and 42.0
    // both give 42, but 42.5 fails at column 18, the end of the number. A repeated key in
    // `properties` keeps the last value. A null value there is an error, although null for the
    // whole map is accepted as empty.
    check_reads({
        {T, "{}", "json:{}"},
        {T, "  []\n", "json:{}"},
        {T, R"({"catalogName":"c","CatalogName":"x","CATALOG_NAME":"y"})", R"(json:{"catalog_name":"c"})"},
        {T, R"({"full_name":null,"owner":null})", "json:{}"},
        {T, R"({"owner":""})", R"(json:{"owner":""})"},
        {T, R"({"catalog_name":"a","catalogName":"b"})", "error:duplicate field `catalog_name` at line 1 column 33"},
        {T, R"({"columns":null,"columns":[]})", "error:duplicate field `columns` at line 1 column 25"},
        {T, R"({"tableId":"x","TableId":"y"})", R"(json:{"table_id":"x"})"},
        {T, R"({"properties":{"k":"v1","k":"v2"}})", R"(json:{"properties":{"k":"v2"}})"},
        {T, R"({"properties":null})", "json:{}"},
        {T, R"({"properties":{"k":null}})", "error:invalid type: null, expected a string at line 1 column 23"},
        {T, R"({"properties":[]})", "error:invalid type: sequence, expected a map at line 1 column 14"},
        {T, R"({"columns":[{"name":"c","nullable":false,"position":0}]})",
         R"(json:{"columns":[{"name":"c","position":0,"nullable":false}]})"},
        {T, R"({"columns":[null]})", "error:invalid type: null, expected struct Column at line 1 column 16"},
        {T, R"({"view_dependencies":null})", "json:{}"},
        {T, R"({"view_dependencies":{}})", R"(json:{"view_dependencies":{}})"},
        {T, R"({"viewDependencies":{"dependencies":[{"table":{"tableFullName":"c.s.t"}}]}})",
         R"(json:{"view_dependencies":{"dependencies":[{"table":{"table_full_name":"c.s.t"}}]}})"},
        {T, R"({"table_type":"MANAGED","dataSourceFormat":1000})",
         R"(json:{"table_type":"MANAGED","data_source_format":"LANCE"})"},
        {T, R"({"table_type":6,"data_source_format":14})", R"(json:{"table_type":6,"data_source_format":14})"},
        {T, R"(["t","c","s"])", R"(json:{"name":"t","catalog_name":"c","schema_name":"s"})"},
        {T, "5", "error:invalid type: integer `5`, expected struct Table at line 1 column 1"},
        {T, R"({"created_at":"4.2e1","updated_at":42.0,"deleted_at":null})",
         R"(json:{"created_at":"42","updated_at":"42"})"},
        {T, R"({"created_at":42.5})",
         "error:invalid value: floating point `42.5`, expected a 64-bit integer as a quoted decimal string, integer, float, "
         "or null at line 1 column 18"},
        {T, R"({"name":5})", "error:invalid type: integer `5`, expected a string or null at line 1 column 9"},
        {T, R"({"n\u0061me":"x"})", R"(json:{"name":"x"})"},
    });
}

TEST(UcTablesReader, ListsExistsAndDependencies) {
    // An array may be shorter than the field list but not longer. ListTablesResponse takes two
    // elements, so in `[[],"t",1]` the third is reported as trailing characters at column 9, and a
    // comma with nothing after it has an error of its own. Text after a complete value is refused
    // too, at column 4 for `{} {}`.
    const auto* L = &ListTablesResponse_message_table;
    // `table_exists` is a plain bool, so false is left out when written, unlike `nullable` in
    // Column, which tracks presence. A quoted "true" is not converted.
    const auto* E = &GetTableExistsResponse_message_table;
    // A null member is skipped on either side of the real one, so only two non-null members clash.
    // Dependency itself must be an object because of its oneof, while the TableDependency inside
    // it may be an array. The name of the oneof, `dependency`, is not a key.
    const auto* D = &Dependency_message_table;
    check_reads({
        {L, "", "error:EOF while parsing a value at line 1 column 0"},
        {L, "{} {}", "error:trailing characters at line 1 column 4"},
        {L, "null", "error:invalid type: null, expected struct ListTablesResponse at line 1 column 4"},
        {L, R"("x")", "error:invalid type: string \"x\", expected struct ListTablesResponse at line 1 column 3"},
        {L, R"({"tables":[],"tables":[]})", "error:duplicate field `tables` at line 1 column 21"},
        {L, R"({"next_page_token":"a","nextPageToken":"b"})",
         "error:duplicate field `next_page_token` at line 1 column 38"},
        {L, R"({"next\u005fpage_token":"a"})", R"(json:{"next_page_token":"a"})"},
        {L, R"([[],"t"])", R"(json:{"next_page_token":"t"})"},
        {L, R"([null])", "json:{}"},
        {L, R"([[],"t",1])", "error:trailing characters at line 1 column 9"},
        {L, R"([[],"t",])", "error:trailing comma at line 1 column 9"},
        {L, R"({"tables":[null]})", "error:invalid type: null, expected struct Table at line 1 column 15"},
        {E, R"({"table_exists":true})", R"(json:{"table_exists":true})"},
        {E, R"({"tableExists":false})", "json:{}"},
        {E, R"({"table_exists":true,"tableExists":true})", "error:duplicate field `table_exists` at line 1 column 34"},
        {E, R"({"table_exists":"true"})",
         "error:invalid type: string \"true\", expected a boolean or null at line 1 column 22"},
        {D, R"({"table":{"table_full_name":"c.s.t"},"function":{"function_full_name":"c.s.f"}})",
         "error:multiple oneof fields set for 'dependency' at line 1 column 79"},
        {D, R"({"table":{},"table":{}})", "error:multiple oneof fields set for 'dependency' at line 1 column 23"},
        {D, R"({"table":null,"function":{"function_full_name":"f"}})", R"(json:{"function":{"function_full_name":"f"}})"},
        {D, R"({"function":{"function_full_name":"f"},"table":null})", R"(json:{"function":{"function_full_name":"f"}})"},
        {D, R"({"dependency":{"table":{}}})", "json:{}"},
        {D, "[]", "error:invalid type: sequence, expected struct Dependency at line 1 column 0"},
        {D, R"({"table":["c.s.t"]})", R"(json:{"table":{"table_full_name":"c.s.t"}})"},
    });
}

TEST(UcTablesModel, EqualityEnumsAndDebugText) {
    Table a, b;
    b.view_dependencies.set(DependencyList{});
    EXPECT_EQ(a, b);
    // The entry added is itself empty, but a list of one differs from a list of none, so the
    // tables are no longer equal.
    b.view_dependencies.mut().dependencies.emplace_back();
    EXPECT_NE(a, b);

    EXPECT_FALSE(m::is_known(m::from_number<TableType>(6)));
    // An unnamed number must not collapse into the unspecified value, or reading and writing back
    // would lose it.
    EXPECT_NE(m::from_number<TableType>(6), m::OpenEnum<TableType>(TableType::TABLE_TYPE_UNSPECIFIED));
    EXPECT_EQ(m::known(m::from_number<TableType>(9)), TableType::METRIC_VIEW);
    EXPECT_EQ(m::known(m::from_number<DataSourceFormat>(1000)), DataSourceFormat::LANCE);
    // 14 has no name although 1000 does. The named values have gaps, so comparing against the
    // largest one would not tell whether a number is known.
    EXPECT_FALSE(m::is_known(m::from_number<DataSourceFormat>(14)));
    EXPECT_EQ(m::from_value_name<TableType>("MANAGED"), TableType::MANAGED);
    // Names are matched exactly: no case folding, no trimming of blanks, and no reading of digits
    // as a number.
    for (const char* bad : {"managed", " MANAGED", "MANAGED ", "1"}) EXPECT_FALSE(m::from_value_name<TableType>(bad));

    Dependency t, f;
    t.dependency_case = 1;
    t.table.set(TableDependency{"x", {}});
    f.dependency_case = 2;
    f.function.set(FunctionDependency{"x", {}});
    // Both payloads hold "x"; only the selected member differs, and that must be enough to make
    // them unequal.
    EXPECT_NE(t, f);

    // This spells out the whole default table, so adding, renaming or reordering a field of Table
    // means changing this text. Plain strings show as "", fields with presence as None, and the
    // nested message as `MessageField::Unset`.
    EXPECT_EQ(m::debug_text(Table{}),
              "Table { name: \"\", catalog_name: \"\", schema_name: \"\", table_type: TABLE_TYPE_UNSPECIFIED, "
              "data_source_format: DATA_SOURCE_FORMAT_UNSPECIFIED, columns: [], storage_location: None, "
              "view_definition: None, view_dependencies: MessageField::Unset, owner: None, comment: None, "
              "properties: {}, storage_credential_name: None, full_name: \"\", created_at: None, created_by: None, "
              "updated_at: None, updated_by: None, deleted_at: None, table_id: None }");
    Table u;
    u.table_type = m::from_number<TableType>(6);
    EXPECT_NE(m::debug_text(u).find("table_type: Unknown(6)"), std::string::npos);
    Column c;
    c.position = 0;
    // Debug text keeps an assigned 0 apart from an unset field: `Some(0)` against `None`.
    EXPECT_NE(m::debug_text(c).find("position: Some(0)"), std::string::npos);
    EXPECT_EQ(m::debug_text(t), "Dependency { dependency: Some(Table(TableDependency { table_full_name: \"x\" })) }");
    EXPECT_EQ(m::debug_text(Dependency{}), "Dependency { dependency: None }");
    Table s;
    s.name = "\"\\\t\n'\xc3\xa9\xc2\xa0\xc2\xad\xe2\x80\x8b\xcc\x81\x7f";
    EXPECT_NE(m::debug_text(s).find(R"(name: "\"\\\t\n'é\u{a0}\u{ad}\u{200b}\u{301}\u{7f}")"), std::string::npos)
        << m::debug_text(s);
}

}  // namespace
