// Whole-body reading: structure, positions, duplicates, the array form,
// skipping, and the value readers per kind, as the replies report them.
#include <gtest/gtest.h>

#include <string>

#include "json_test_records.hpp"

using namespace jt;

namespace {

// Passes JSON texts through read_error with a record descriptor and compares the returned message
// with an exact expected string, an empty one meaning that the body was accepted. Many checks are
// table rows run by a loop, with the body put into the failure output so that a failing row can be
// told from its neighbours. Calls that name the record type look at the message alone, while calls
// that pass an object go on to inspect what was stored in it. Several tests read into the same
// object repeatedly, so they also depend on a read clearing what an earlier one left there.
struct Case {
    const char* body;
    const char* error;  // expected error text, "" for success
};

// The trace adds the body to a failure, which would otherwise show the same source line for every
// row. The body is a C string, so a row cannot contain a NUL byte.
void check_list_tables(const Case& c) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_error<ListTablesResponse>(c.body, kListTablesRecord), c.error);
}

}  // namespace

// Reading and skipping apply different rules: the byte \xFF passes inside a string under the
// unknown key x but is an invalid code point inside next_page_token. Bad syntax such as the escape
// \q fails even in a skipped value. Keys match by exact case, so "Tables" beside "tables" is an
// unknown key and no duplicate, while next_page_token and nextPageToken are two spellings of one
// field and do collide, even when the first value was null.
TEST(JsonBody, StructureErrorsAndPositions) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{}", ""},
        {" {}\n", ""},
        {"[]", ""},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{},", "trailing characters at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected struct ListTablesResponse at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct ListTablesResponse at line 1 column 3"},
        {"12", "invalid type: integer `12`, expected struct ListTablesResponse at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {R"({"tables":[],"tables":[]})", "duplicate field `tables` at line 1 column 21"},
        {R"({"next_page_token":"a","nextPageToken":"b"})", "duplicate field `next_page_token` at line 1 column 38"},
        {R"({"next_page_token":null,"next_page_token":"a"})", "duplicate field `next_page_token` at line 1 column 41"},
        // The error of a repeated key is positioned after the closing check.
        {"{\"tables\":[],\"tables\"  }", "duplicate field `tables` at line 1 column 24"},
        {R"({"tables":[],"tables")", "duplicate field `tables` at line 1 column 21"},
        {R"({"Tables":[],"NEXT_PAGE_TOKEN":"a"})", ""},
        {R"({"x":{"a":[1,{"b":null}],"c":"\u00e9"},"x":1})", ""},
        {R"({"x":[1,})", "expected value at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"tables":[], })", "trailing comma at line 1 column 15"},
        {R"({"tables":[], 1})", "key must be a string at line 1 column 15"},
        {R"({"tables":[] , "next_page_token":"t"})", ""},
        {R"({,"a":1})", "key must be a string at line 1 column 2"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"([[],"t",1])", "trailing characters at line 1 column 9"},
        {R"([[],"t",])", "trailing comma at line 1 column 9"},
        {R"([[] "t"])", "expected `,` or `]` at line 1 column 5"},
        {R"([[],"t")", "EOF while parsing a list at line 1 column 7"},
        {R"([[],)", "EOF while parsing a value at line 1 column 4"},
        {"{\n  \"tables\": [],\n  \"x\": tru\n}", "expected ident at line 4 column 0"},
        {"{\"\xC3\xA9\":1, \"a\":]}", "expected value at line 1 column 14"},
        {"{\"x\":\"\xFF\"}", ""},
        {"{\"next_page_token\":\"\xFF\"}", "invalid unicode code point at line 1 column 22"},
        {"{\"tables\":[{\"name\":\"\xC3\x28\"}]}", "invalid unicode code point at line 1 column 23"},
        {"{\"next_page_token\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {R"({"next_page_token":"\ud800"})", "unexpected end of hex escape at line 1 column 27"},
        {R"({"next_page_token":"\ud800\n"})", "unexpected end of hex escape at line 1 column 28"},
        {R"({"next_page_token":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 26"},
        {R"({"next_page_token":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 32"},
        {R"({"next_page_token":"\u12G4"})", "invalid escape at line 1 column 26"},
        {R"({"next_page_token":"ab)", "EOF while parsing a string at line 1 column 22"},
        {R"({"tables":[{"count":01}]})", "invalid number at line 1 column 22"},
        {R"({"tables":[{"count":-}]})", "invalid number at line 1 column 22"},
        {R"({"tables":[{"count":1.}]})", "invalid number at line 1 column 23"},
        {R"({"tables":[{"count":1e}]})", "invalid number at line 1 column 23"},
        {R"({"tables":[{"count":1e999}]})", "number out of range at line 1 column 25"},
        {R"({"tables":[{"count":1e-999}]})", ""},
        {R"({"tables":[{"count":-)", "EOF while parsing a value at line 1 column 21"},
    };
    for (const Case& c : cases) check_list_tables(c);
}

TEST(JsonBody, ArrayFormAndKeys) {
    ListTablesResponse page;
    // In the array form elements fill the fields by position, here tables first and
    // next_page_token second. A body may hold fewer elements than there are fields, but not more.
    ASSERT_EQ(read_error(R"([[],"t"])", kListTablesRecord, &page), "");
    EXPECT_TRUE(page.tables.empty());
    EXPECT_EQ(page.next_page_token, "t");
    // The page still holds the token "t" from the read above, so the first pass also proves that
    // fields the body leaves out are reset. A null in the position of the list gives an empty
    // list.
    for (const char* body : {"[[]]", "[null]", "[]", "{}"}) {
        ASSERT_EQ(read_error(body, kListTablesRecord, &page), "") << body;
        EXPECT_TRUE(page.tables.empty());
        EXPECT_FALSE(page.next_page_token.has_value());
    }
    ASSERT_EQ(read_error(R"({"next\u005fpage_token":"a","Tables":[1]})", kListTablesRecord, &page), "");
    EXPECT_EQ(page.next_page_token, "a");
    // Elements of one list may mix the array form and the object form. The enum is given as the
    // number 1 in the first and by the name VIEW, stored as 3, in the second.
    ASSERT_EQ(read_error(R"({"tables":[["t1",1],{"name":"t2","tableType":"VIEW"}]})", kListTablesRecord, &page),
              "");
    ASSERT_EQ(page.tables.size(), 2u);
    EXPECT_EQ(page.tables[0].name, "t1");
    EXPECT_EQ(page.tables[0].table_type, 1);
    EXPECT_EQ(page.tables[1].table_type, 3);
    // Null can stand for the whole list but not for one of its elements. Column 15 is the last
    // byte of that null.
    EXPECT_EQ(read_error(R"({"tables":[null]})", kListTablesRecord, &page),
              "invalid type: null, expected struct Table at line 1 column 15");
}

TEST(JsonBody, SkippedValuesNestWithoutLimitOrRecursion) {
    // A skipper that called itself per bracket would need a million stack frames here, so this
    // body guards against turning the skipping into recursion.
    std::string deep = "{\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    EXPECT_EQ(read_error<ListTablesResponse>(deep, kListTablesRecord), "");
    std::string open = "{\"x\":" + std::string(1000000, '[');
    // The five bytes of {"x": plus 1000000 brackets give column 1000005, the end of the input.
    EXPECT_EQ(read_error<ListTablesResponse>(open, kListTablesRecord),
              "EOF while parsing a list at line 1 column 1000005");
}

TEST(JsonBody, NestingLimitOfReadValues) {
    // The body's object, the tables list and the table take three levels;
    // at most 127 containers are open at once.
    std::string body = "{\"tables\":[{\"catalog_type\":" + std::string(124, '[') + std::string(124, ']') + "}]}";
    // 3 + 124 = 127 containers still fit, so the failure is the type mismatch instead of the
    // limit. Its column is 27 bytes of prefix, 248 brackets and the closing brace of the table:
    // 276.
    EXPECT_EQ(read_error<ListTablesResponse>(body, kListTablesRecord),
              "invalid type: sequence, expected a protobuf enum name string or integer value at line 1 column 276");
    // One more bracket makes 128 containers. The error comes where the last one opens, at 27 + 125
    // = 152, before the type of the value is judged.
    body = "{\"tables\":[{\"catalog_type\":" + std::string(125, '[') + std::string(125, ']') + "}]}";
    EXPECT_EQ(read_error<ListTablesResponse>(body, kListTablesRecord),
              "recursion limit exceeded at line 1 column 152");
}

namespace {

// Counterpart of check_list_tables for a single Table; the parsed value is dropped, so tests that
// need it call read_error with an object.
void check_table(const char* body, const char* error) {
    SCOPED_TRACE(body);
    EXPECT_EQ(read_error<Table>(body, kTableRecord), error);
}

}  // namespace

TEST(JsonFields, ValueReadersPerKind) {
    Table t;
    // The raw string spans two source lines, so the body also contains a newline and indentation
    // between members. Null is accepted by all the fields listed, giving plain ones their default
    // and leaving optional ones unset.
    ASSERT_EQ(read_error(R"({"name":null,"comment":null,"deleted":null,"browse_only":null,"tags":null,
        "properties":null,"primary":null,"catalog_type":null,"version":null,"count":null,"columns":null})",
                         kTableRecord, &t),
              "");
    EXPECT_EQ(t.name, "");
    // These operands test presence and not content: a browse_only holding false would still make
    // the condition true. created_at is unset because the body does not mention it.
    EXPECT_FALSE(t.comment || t.browse_only || t.primary || t.catalog_type || t.created_at);
    // Empty, false, empty-object and zero values must count as present. The comparisons below
    // prove it, because an optional without a value never equals a plain value.
    ASSERT_EQ(read_error(R"({"comment":"","browse_only":false,"primary":{},"created_at":"0"})", kTableRecord, &t),
              "");
    EXPECT_EQ(t.comment, "");
    EXPECT_EQ(t.browse_only, false);
    EXPECT_TRUE(t.primary.has_value());
    EXPECT_EQ(t.created_at, 0);
    // Repeated keys inside a map are data, not record fields, so they are no duplicate error and
    // the last value wins.
    ASSERT_EQ(read_error(R"({"properties":{"k":"1","k":"2"},"tags":["a","b"]})", kTableRecord, &t), "");
    // The size is checked before the lookup because operator[] would insert a missing key and
    // change the count.
    EXPECT_EQ(t.properties.size(), 1u);
    EXPECT_EQ(t.properties["k"], "2");
    EXPECT_EQ(t.tags, (std::vector<std::string>{"a", "b"}));

    // Readers of plain fields mention null in their message, while the optional comment on the
    // next line does not, although it accepts null too. For a scalar of the wrong type the column
    // is the end of the value: eight bytes of {"name": plus 42 give 10.
    check_table(R"({"name":42})", "invalid type: integer `42`, expected a string or null at line 1 column 10");
    check_table(R"({"comment":42})", "invalid type: integer `42`, expected a string at line 1 column 13");
    check_table(R"({"deleted":"false"})",
                "invalid type: string \"false\", expected a boolean or null at line 1 column 18");
    check_table(R"({"browse_only":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16");
    // The column stays at 8, the colon, because the brace of the offending map is not consumed.
    check_table(R"({"tags":{}})", "invalid type: map, expected a sequence at line 1 column 8");
    check_table(R"({"tags":["a",null]})", "invalid type: null, expected a string at line 1 column 17");
    check_table(R"({"properties":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 20");
    check_table(R"({"properties":[]})", "invalid type: sequence, expected a map at line 1 column 14");
    check_table(R"({"primary":"x"})", "invalid type: string \"x\", expected struct Column at line 1 column 14");
    // Plain readers consume an offending container's brackets; others do not.
    check_table(R"({"name":[ ]})", "invalid type: sequence, expected a string or null at line 1 column 11");
    // With [ ] the reader gets past the closing bracket to column 11. Here the byte after the
    // opening bracket does not close it, so the position remains at column 9.
    check_table(R"({"name":[1]})", "invalid type: sequence, expected a string or null at line 1 column 9");
    check_table(R"({"name":{ }})", "invalid type: map, expected a string or null at line 1 column 11");
    check_table(R"({"comment":[]})", "invalid type: sequence, expected a string at line 1 column 11");
    // The word null inside quotes is an ordinary string and does not unset the field.
    check_table(R"({"created_at":"null"})",
                "invalid value: string \"null\", expected a 64-bit integer as a quoted decimal string, integer, "
                "float, or null at line 1 column 20");
}

TEST(JsonFields, Integers) {
    // Quoted numbers are read more loosely than bare ones: a plus sign, leading zeros and a
    // missing digit on one side of the point are allowed. An exponent is fine as long as the
    // result is whole, so "1200E-2" gives 12, and a zero with a huge exponent is still 0. Bare
    // floats are accepted up to 4503599627370495.0, which is 2^52 - 1, while integers without a
    // point cover the full signed 64-bit range.
    const char* const int64_ok[][2] = {
        {"42", "42"},         {"42.0", "42"},        {"\"42\"", "42"},       {"\"+42\"", "42"},
        {"\"4.2e1\"", "42"},  {"\"-0\"", "0"},       {"-0", "0"},            {"null", "0"},
        {"1.7e12", "1700000000000"},                 {"\"1.7e12\"", "1700000000000"},
        {"4503599627370495.0", "4503599627370495"}, {"4503599627370496", "4503599627370496"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"\"9223372036854775807\"", "9223372036854775807"},
        {"\"1e3\"", "1000"},  {"\"1.50e1\"", "15"},  {"\".5e1\"", "5"},      {"\"1.e2\"", "100"},
        {"\"0e99999\"", "0"}, {"\"007\"", "7"},      {"\"1200E-2\"", "12"},
    };
    for (auto& c : int64_ok) {
        // A fresh Table per row keeps a value left by an earlier row from hiding a field that was
        // never written.
        Table t;
        std::string body = std::string("{\"version\":") + c[0] + "}";
        ASSERT_EQ(read_error(body, kTableRecord, &t), "") << body;
        EXPECT_EQ(std::to_string(t.version), c[1]) << body;
    }
    const std::string i64 = "a 64-bit integer as a quoted decimal string, integer, float, or null";
    // "15e-1" fails because 1.5 is not whole, and 4503599627370496.0 because it is 2^52, one past
    // the largest float accepted. The number 9223372036854775808 is one above the signed maximum:
    // unquoted it has a shorter expected phrase of its own, quoted it gets the general one. A
    // float is echoed in normalized form, so 1e20 appears as 1e+20.
    const std::pair<const char*, std::string> int64_bad[] = {
        {"42.5", "invalid value: floating point `42.5`, expected " + i64},
        {"\"4.25e1\"", "invalid value: string \"4.25e1\", expected " + i64},
        {"\"0x2A\"", "invalid value: string \"0x2A\", expected " + i64},
        {"\" 42\"", "invalid value: string \" 42\", expected " + i64},
        {"\"\"", "invalid value: string \"\", expected " + i64},
        {"\"1e\"", "invalid value: string \"1e\", expected " + i64},
        {"\"15e-1\"", "invalid value: string \"15e-1\", expected " + i64},
        {"\"9223372036854775808\"", "invalid value: string \"9223372036854775808\", expected " + i64},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected a 64-bit integer value"},
        {"4503599627370496.0", "invalid value: floating point `4503599627370496.0`, expected " + i64},
        {"1e20", "invalid value: floating point `1e+20`, expected " + i64},
        {"true", "invalid type: boolean `true`, expected " + i64},
    };
    for (auto& [value, error] : int64_bad) {
        std::string body = std::string("{\"version\":") + value + "}";
        std::string got = read_error<Table>(body, kTableRecord);
        // Cutting at " at line" drops the position, which differs with the length of the value. If
        // a read succeeds, find returns npos and substr keeps the whole empty string, so the
        // comparison still works.
        EXPECT_EQ(got.substr(0, got.find(" at line")), error) << body;
    }
    const std::string i32 = "a 32-bit integer as integer, string, float, or null";
    // Covers both edges of the 32-bit range. Unlike the 64-bit reader, this one uses the same
    // expected phrase for bare and quoted values that do not fit.
    const std::pair<const char*, std::string> int32_cases[] = {
        {"2147483648", "invalid value: integer `2147483648`, expected " + i32},
        {"\"2147483648\"", "invalid value: string \"2147483648\", expected " + i32},
        {"-2147483649", "invalid value: integer `-2147483649`, expected " + i32},
        {"\"-2147483648\"", ""},
        {"2147483647.0", ""},
    };
    for (auto& [value, error] : int32_cases) {
        std::string body = std::string("{\"count\":") + value + "}";
        std::string got = read_error<Table>(body, kTableRecord);
        EXPECT_EQ(got.substr(0, got.find(" at line")), error) << body;
    }
}

TEST(JsonFields, Enums) {
    // The second column is either the stored number or the message without its position. Names are
    // unescaped and then matched by exact case, and a quoted "1" is taken as a name, not as a
    // number. Numbers within 32 bits are stored as they are. -0 is refused because it reads as the
    // float -0.0, although the integer fields accept it as 0.
    const std::pair<const char*, std::string> plain[] = {
        {"\"MANAGED\"", "1"},
        {"\"MAN\\u0041GED\"", "1"},
        {"6", "6"},
        {"null", "0"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"\"managed\"", "invalid value: string \"managed\", expected a known enum variant name"},
        {"\"1\"", "invalid value: string \"1\", expected a known enum variant name"},
        {"1.0", "invalid type: floating point `1.0`, expected a protobuf enum name string, integer value, or null"},
        {"-0", "invalid type: floating point `-0.0`, expected a protobuf enum name string, integer value, or null"},
        {"2147483648", "invalid value: integer `2147483648`, expected an integer in the 32-bit range"},
        {"true", "invalid type: boolean `true`, expected a protobuf enum name string, integer value, or null"},
    };
    for (auto& [value, expected] : plain) {
        Table t;
        std::string body = std::string("{\"table_type\":") + value + "}";
        std::string got = read_error(body, kTableRecord, &t);
        // Success yields an empty message, which is replaced by the stored number so that one
        // comparison serves both outcomes.
        if (got.empty()) got = std::to_string(t.table_type);
        EXPECT_EQ(got.substr(0, got.find(" at line")), expected) << body;
    }
    // Positions are kept here because they differ from those of the plain reader. The prefix
    // {"catalog_type": has 16 bytes and 1.0 ends at 19, yet the error is at 20, past the closing
    // brace. The row [1,] reports its syntax error instead of a type mismatch, so the value is
    // parsed in full before its type is judged.
    const std::pair<const char*, std::string> optional[] = {
        {"null", "unset"},
        {"\"MANAGED_CATALOG\"", "1"},
        {"1", "1"},
        {"99", "99"},
        {"\"managed_catalog\"", "unknown variant `managed_catalog`, there are no variants at line 1 column 34"},
        {"1.0", "invalid type: floating point `1.0`, expected a protobuf enum name string or integer value at line 1 "
                "column 20"},
        {"true", "invalid type: boolean `true`, expected a protobuf enum name string or integer value at line 1 "
                 "column 21"},
        {"4294967296", "invalid value: integer `4294967296`, expected a 32-bit enum value at line 1 column 27"},
        {"[1,]", "trailing comma at line 1 column 20"},
    };
    for (auto& [value, expected] : optional) {
        Table t;
        std::string body = std::string("{\"catalog_type\":") + value + "}";
        std::string got = read_error(body, kTableRecord, &t);
        if (got.empty()) got = t.catalog_type ? std::to_string(*t.catalog_type) : "unset";
        EXPECT_EQ(got, expected) << body;
    }
    // The optional reader's error is positioned after the record's closing brace.
    EXPECT_EQ(read_error<Table>("{\"catalog_type\":\"x\" , \"name\":\"n\"}", kTableRecord),
              "unknown variant `x`, there are no variants at line 1 column 20");
}

TEST(JsonOneof, MembersNullsAndRepeats) {
    PolicyInfo p;
    // A null member does not select its alternative, whichever side of the real one it is on.
    // Index 1 is row_filter, 2 is column_mask and 0 means none is set.
    EXPECT_EQ(read_error(R"({"row_filter":null,"column_mask":{"function_name":"m"}})", kPolicyInfoRecord, &p), "");
    EXPECT_EQ(p.function.index(), 2u);
    EXPECT_EQ(read_error(R"({"row_filter":{"function_name":"f"},"column_mask":null})", kPolicyInfoRecord, &p), "");
    EXPECT_EQ(p.function.index(), 1u);
    // A FunctionRef can be written in array form, here with the function name first and the list
    // of arguments second.
    EXPECT_EQ(read_error(R"({"row_filter":["f",[{"alias":"c"}]]})", kPolicyInfoRecord, &p), "");
    ASSERT_EQ(p.function.index(), 1u);
    EXPECT_EQ(std::get<1>(p.function).function_name, "f");
    ASSERT_EQ(std::get<1>(p.function).using_.size(), 1u);
    // The outer get picks row_filter from the function variant, the inner one picks alias from the
    // argument's own variant.
    EXPECT_EQ(std::get<1>(std::get<1>(p.function).using_[0].value), "c");
    // In this record a repeated field is no error and the last value wins, whichever spelling is
    // used. The later null therefore clears created_at, and the second list replaces the first
    // instead of extending it. "function" names the oneof itself and not a member, so it is
    // skipped as an unknown key, and index 0 shows that the row_filter of the previous read is
    // gone.
    EXPECT_EQ(read_error(R"({"name":"a","name":"b","created_at":"5","createdAt":null,
                             "to_principals":["x"],"toPrincipals":["y","z"],"function":1})",
                         kPolicyInfoRecord, &p),
              "");
    EXPECT_EQ(p.name, "b");
    EXPECT_FALSE(p.created_at.has_value());
    EXPECT_EQ(p.to_principals, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(p.function.index(), 0u);

    // The conflict is reported at column 72, the closing brace of the whole body.
    EXPECT_EQ(read_error<PolicyInfo>(R"({"row_filter":{"function_name":"f"},"column_mask":{"function_name":"g"}})",
                                     kPolicyInfoRecord),
              "multiple oneof fields set for 'function' at line 1 column 72");
    // The same member given twice, once in each spelling, is a conflict too, not a last-wins
    // repeat.
    EXPECT_EQ(read_error<PolicyInfo>(R"({"row_filter":{},"rowFilter":{}})", kPolicyInfoRecord),
              "multiple oneof fields set for 'function' at line 1 column 32");
    // PolicyInfo contains a oneof and refuses the array form. Column 0 shows that the bracket was
    // not consumed.
    EXPECT_EQ(read_error<PolicyInfo>("[]", kPolicyInfoRecord),
              "invalid type: sequence, expected struct PolicyInfo at line 1 column 0");
    // FunctionArg refuses the array form in the same way. This error comes from inside
    // column_mask, before the two filters can be reported as a conflict.
    EXPECT_EQ(read_error<PolicyInfo>(R"({"row_filter":{},"column_mask":{"using":[["a"]]}})", kPolicyInfoRecord),
              "invalid type: sequence, expected struct FunctionArg at line 1 column 41");
    EXPECT_EQ(read_error<FunctionArg>(R"({"alias":"a","constant":"b"})", kFunctionArgRecord),
              "multiple oneof fields set for 'value' at line 1 column 28");
    EXPECT_EQ(read_error<FunctionArg>(R"({"alias":5})", kFunctionArgRecord),
              "invalid type: integer `5`, expected a string at line 1 column 10");
    FunctionArg a;
    // An empty string still selects the alternative; null alone leaves a member out.
    EXPECT_EQ(read_error(R"({"alias":""})", kFunctionArgRecord, &a), "");
    EXPECT_EQ(a.value.index(), 1u);
    // FunctionRef rejects repeated fields although the PolicyInfo around it accepts them, so the
    // rule belongs to the record type. The message uses the snake_case name even when the second
    // key is camelCase.
    EXPECT_EQ(read_error<FunctionRef>(R"({"function_name":"a","functionName":"b"})", kFunctionRefRecord),
              "duplicate field `function_name` at line 1 column 35");
}

TEST(JsonSecondGroup, TextsOfTheSecondGroup) {
    // Situations similar to those above, but with this record's own wording, such as "an i64
    // value" where Table has "a 64-bit integer value". The last row has five elements for four
    // fields and fails at the extra 0, byte 16.
    const Case cases[] = {
        {"{} x", "trailing characters at line 1 column 4"},
        {"null", "invalid type: null, expected struct Recipient at line 1 column 4"},
        {R"({"created_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected an i64 value at line 1 column 33"},
        {R"({"created_at":7.5})",
         "invalid value: floating point `7.5`, expected an i64 as a quoted decimal string, integer, float, or null "
         "at line 1 column 17"},
        {R"({"authentication_type":2147483648})",
         "invalid value: integer `2147483648`, expected an integer in i32 range at line 1 column 33"},
        {R"({"authentication_type":""})",
         "invalid value: string \"\", expected a known enum variant name at line 1 column 25"},
        {R"({"authentication_type":-1})", ""},
        {R"({"name":null,"name":"x"})", "duplicate field `name` at line 1 column 19"},
        {R"(["i","n",1,"5"])", ""},
        {R"(["i","n",1,"5",0])", "trailing characters at line 1 column 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_error<Recipient>(c.body, kRecipientRecord), c.error);
    }
    EXPECT_EQ(read_error<TemporaryCredential>("[]", kTemporaryCredentialRecord),
              "invalid type: sequence, expected struct TemporaryCredential at line 1 column 0");
    EXPECT_EQ(read_error<TemporaryCredential>(R"({"aws_temp_credentials":"a","azureAad":"b"})",
                                              kTemporaryCredentialRecord),
              "multiple oneof fields set for 'credentials' at line 1 column 43");
    TemporaryCredential tc;
    // The null azure_aad neither selects an alternative nor conflicts with aws_temp_credentials.
    // expiration_time may repeat across its two spellings, and the later 2 wins.
    EXPECT_EQ(read_error(R"({"azure_aad":null,"aws_temp_credentials":"a","expiration_time":1,"expirationTime":2})",
                         kTemporaryCredentialRecord, &tc),
              "");
    EXPECT_EQ(tc.credentials.index(), 1u);
    EXPECT_EQ(tc.expiration_time, 2);
}

TEST(JsonControlPlane, DuplicatesNameTheJsonKey) {
    // Hides the file-level Case inside this test. The body is a std::string because several rows
    // are built by concatenation and the row has to own the result.
    struct Case {
        std::string body;
        const char* error;
    };
    // Duplicates are named by the camelCase key even if the body wrote base_image twice. Depth
    // errors fall where the excess container opens: the five bytes of {"x": plus 127 brackets give
    // 132. With {"x":{"y": two objects are already open, so the 126th bracket is the one too many,
    // at 10 + 126 = 136. The limit is also hit before the missing end of the input is noticed in
    // the row with 1000 open brackets.
    const Case cases[] = {
        {"{}{}", "trailing characters at line 1 column 3"},
        {"null", "invalid type: null, expected struct Environment at line 1 column 4"},
        {R"({"accelerator":{"count":2147483648}})",
         "invalid value: integer `2147483648`, expected an i32 as integer, string, float, or null at line 1 column 34"},
        // Values under unknown keys spend the nesting budget: with the
        // body's object 126 more containers fit, the 127th fails where it opens.
        {R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}", ""},
        {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded at line 1 column 132"},
        {R"({"x":{"y":)" + std::string(126, '[') + std::string(126, ']') + "}}", "recursion limit exceeded at line 1 column 136"},
        {R"({"x":)" + std::string(1000, '['), "recursion limit exceeded at line 1 column 132"},
        {R"({"base_image":"a","base_image":"b"})", "duplicate field `baseImage` at line 1 column 30"},
        {R"({"name":null,"name":"x"})", "duplicate field `name` at line 1 column 19"},
        // A duplicate points at the end of its key, before whitespace, the
        // colon and the value (which is not read).
        {R"({"name":null,"name" : "x"})", "duplicate field `name` at line 1 column 19"},
        {"{\"name\":null,\"name\"\n:\"x\"}", "duplicate field `name` at line 1 column 19"},
        {"{\"name\":null,\"name\"  ", "duplicate field `name` at line 1 column 19"},
        {R"({"name":null,"name":[1,})", "duplicate field `name` at line 1 column 19"},
        {R"({"accelerator":{"count":4.5}})",
         "invalid value: floating point `4.5`, expected an i32 as integer, string, float, or null at line 1 column 27"},
        {R"({"accelerator":{"count":true}})",
         "invalid type: boolean `true`, expected an i32 as integer, string, float, or null at line 1 column 28"},
        {R"({"callIndex":-1})",
         "invalid value: integer `-1`, expected a u32 as integer, string, float, or null at line 1 column 15"},
        {R"(["n","i",7,["gpu","8"]])", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_error<Environment>(c.body, kEnvironmentRecord), c.error);
    }
    Environment e;
    ASSERT_EQ(read_error(R"({"callIndex":0,"accelerator":{"count":"8"}})", kEnvironmentRecord, &e), "");
    // Zero counts as present; an unset optional would not equal 0u.
    EXPECT_EQ(e.call_index, 0u);
    EXPECT_EQ(e.accelerator->count, 8);
    // Null clears the index, the nested record is given in array form, and the whole float 8.0 is
    // accepted as 8.
    ASSERT_EQ(read_error(R"({"callIndex":null,"accelerator":["x",8.0]})", kEnvironmentRecord, &e), "");
    EXPECT_FALSE(e.call_index.has_value());
    EXPECT_EQ(e.accelerator->kind, "x");
    EXPECT_EQ(e.accelerator->count, 8);
}

TEST(JsonDialect, SkippedValuesSpendTheNestingBudgetOnlyWhereTheDialectSaysSo) {
    // The dialect and the descriptor are both copied, so the shared constants stay unchanged for
    // other tests. The descriptor keeps a pointer to the local dialect, which therefore has to
    // outlive its use.
    Dialect free = kControlPlaneDialect;
    free.skipped_values_use_depth = false;
    RecordDesc desc = kAcceleratorRecord;
    desc.dialect = &free;
    // The body's object takes one level: 126 more containers fit, 127 do not.
    std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(read_error<AcceleratorSpec>(ok, kAcceleratorRecord), "");
    EXPECT_EQ(read_error<AcceleratorSpec>(deep, kAcceleratorRecord), "recursion limit exceeded at line 1 column 132");
    // The same body that fails one line up passes once the flag is off, which ties the limit to
    // that setting alone.
    EXPECT_EQ(read_error<AcceleratorSpec>(deep, desc), "");
    // The budget is given back after each skipped value.
    std::string twice = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"y\":" +
                        std::string(126, '[') + std::string(126, ']') + ",\"count\":[[1]]}";
    // The first 40 characters end just after "an i32 ", enough to tell this type error from a
    // depth error.
    EXPECT_EQ(read_error<AcceleratorSpec>(twice, kAcceleratorRecord).substr(0, 40),
              "invalid type: sequence, expected an i32 ");
}

TEST(JsonFields, Timestamps) {
    // Calls the timestamp reader without a record around it, so columns count from the value
    // itself. The result is the error text, "unset" for null, or seconds and nanoseconds joined by
    // a point. The nanoseconds are not zero-padded, so the part after the point is a count and not
    // a decimal fraction.
    auto read = [](const char* body) {
        Reader r(body);
        bool present = false;
        std::int64_t s = 0;
        std::int32_t n = 0;
        if (!read_optional_timestamp(r, present, s, n)) return r.take_error().text();
        return present ? std::to_string(s) + "." + std::to_string(n) : std::string("unset");
    };
    EXPECT_EQ(read("null"), "unset");
    // Two hours of offset are subtracted from 02:00:01.5, leaving 1 second and 500000000
    // nanoseconds after the epoch.
    EXPECT_EQ(read("\"1970-01-01T02:00:01.5+02:00\""), "1.500000000");
    // A space in place of the T is refused. Column 22 is the end of the string: 20 characters and
    // two quotes.
    EXPECT_EQ(read("\"2024-01-01 00:00:00Z\""), "invalid RFC 3339 timestamp: 2024-01-01 00:00:00Z at line 1 column 22");
    EXPECT_EQ(read("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
    EXPECT_EQ(read("{}"), "invalid type: map, expected a string at line 1 column 0");
}

TEST(JsonError, DebugForm) {
    Error e{"EOF while parsing a value", 1, 0};
    EXPECT_EQ(e.debug_text(), "Error(\"EOF while parsing a value\", line: 1, column: 0)");
    EXPECT_EQ(e.text(), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ((Error{"x", 0, 0}).text(), "x");
}

TEST(JsonLists, LongListsKeepOrderAndExactSize) {
    // The sizes sit on both sides of 16 and 48, with an empty list and a long one at the ends.
    for (int n : {0, 1, 15, 16, 17, 48, 49, 5000}) {
        std::string body = "{\"tables\":[";
        // Builds tables in array form with just a name, such as ["t0"],["t1"], with a comma in
        // front of each element but the first.
        for (int i = 0; i < n; ++i) body += (i ? ",[\"t" : "[\"t") + std::to_string(i) + "\"]";
        body += "]}";
        ListTablesResponse page;
        ASSERT_EQ(read_error(body, kListTablesRecord, &page), "") << n;
        ASSERT_EQ(page.tables.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) ASSERT_EQ(page.tables[i].name, "t" + std::to_string(i));
        // Above 16 elements the vector must have no spare capacity; for shorter lists size and
        // order are checked, but not capacity.
        if (n > 16) {
            EXPECT_EQ(page.tables.capacity(), page.tables.size());
        }
    }
    // A failure part-way frees what was collected (checked by the sanitizers).
    std::string body = "{\"tables\":[";
    // The prefix has 11 bytes and the hundred empty tables with their commas 300, so the bad
    // element 1 is byte 312.
    for (int i = 0; i < 100; ++i) body += "{},";
    body += "1]}";
    EXPECT_EQ(read_error<ListTablesResponse>(body, kListTablesRecord),
              "invalid type: integer `1`, expected struct Table at line 1 column 312");
}
