// The catalog's error reply body reader.
#include <gtest/gtest.h>

#include "uc-proto/api_error_body.hpp"

namespace {

// Folds both outcomes into one string so that a table row can hold either. The `|` keeps an empty
// message visible: error code "X" with no message text gives `X|`.
std::string read(std::string_view body) {
    auto r = uc_proto::api_error_body_from_slice(body);
    if (!r) return "error:" + r.error().text();
    return r.value().error_code + "|" + r.value().message;
}

// Both fields are required here, unlike in the catalog messages: `{}` fails on `error_code`, and
// null counts as a wrong type. An array needs exactly two elements; one is an invalid length, and
// a third is reported as trailing characters.
TEST(UcErrorBody, Reader) {
    // Positions are exact, without a wildcard. For a duplicate the column is the closing quote of
    // the second key: in the `errorCode` row the first entry and its comma end at column 18, and
    // the 11 characters of the quoted key end at 29.
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {R"({"error_code":"NOT_FOUND","message":"gone"})", "NOT_FOUND|gone"},
        {R"({"errorCode":"NOT_FOUND","message":"gone"})", "NOT_FOUND|gone"},
        {R"({"message":"gone","details":[{"a":[1,{}]}],"error_code":"X"})", "X|gone"},
        {R"(["NOT_FOUND","gone"])", "NOT_FOUND|gone"},
        {R"( {"error_code":"a\u00e9","message":""} )", "a\xc3\xa9|"},
        {R"({"error_code":"a","errorCode":"b","message":"m"})", "error:duplicate field `error_code` at line 1 column 29"},
        {R"({"message":"a","message":"b","error_code":"c"})", "error:duplicate field `message` at line 1 column 24"},
        {R"({"message":"m"})", "error:missing field `error_code` at line 1 column 15"},
        {R"({"error_code":"c"})", "error:missing field `message` at line 1 column 18"},
        {"{}", "error:missing field `error_code` at line 1 column 2"},
        {R"({"error_code":null,"message":"m"})", "error:invalid type: null, expected a string at line 1 column 18"},
        {R"({"error_code":5,"message":"m"})", "error:invalid type: integer `5`, expected a string at line 1 column 15"},
        {"[]", "error:invalid length 0, expected struct ApiErrorBody with 2 elements at line 1 column 1"},
        {R"(["a"])", "error:invalid length 1, expected struct ApiErrorBody with 2 elements at line 1 column 4"},
        {R"(["a","b","c"])", "error:trailing characters at line 1 column 10"},
        {"", "error:EOF while parsing a value at line 1 column 0"},
        {"Bad Gateway", "error:expected value at line 1 column 1"},
        {R"({"error_code":"a","message":"m"} x)", "error:trailing characters at line 1 column 34"},
        {R"("x")", "error:invalid type: string \"x\", expected struct ApiErrorBody at line 1 column 3"},
    };
    // The body is added to the failure message because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(read(c.body), c.want) << c.body;
}

}  // namespace
