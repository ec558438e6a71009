// Parsed values: reading, member order and repeats, writing back, and the
// text written from an edited value read as a record.
#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "json_test_records.hpp"

using namespace common::json;

TEST(JsonValue, ParseAndWriteBack) {
    // 1e400 is beyond the range of a double. Column 24 is its last digit, counting the leading
    // space as column 1.
    auto v = parse_value(R"( {"b":[1,-2,3.0,-0,1e400],"a":null,"b":{"x":"\u00e9","y":true}} )");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), "number out of range at line 1 column 24");
    // 18446744073709551616 is 2^64, one past the largest uint64, yet it parses because it still
    // fits a double.
    v = parse_value(R"( {"b":[1,-2,3.0,-0,18446744073709551616],"a":null,"b":{"y":true,"x":"\u00e9"}} )");
    ASSERT_TRUE(v.ok());
    // Members sorted by key; the repeated "b" keeps its last value.
    EXPECT_EQ(to_json(v.value()), "{\"a\":null,\"b\":{\"x\":\"\xC3\xA9\",\"y\":true}}");
    // Integers stay integers, but -0 becomes the double -0.0, as no integer holds a negative zero,
    // and 2^64 comes back in exponent form.
    auto list = parse_value("[1,-2,3.0,-0,18446744073709551616,1.5e300]");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(to_json(list.value()), "[1,-2,3.0,-0.0,1.8446744073709552e+19,1.5e+300]");
    EXPECT_EQ(parse_value(to_json(list.value())).value(), list.value());
    EXPECT_EQ(parse_value("[1,]").error().text(), "trailing comma at line 1 column 4");
    EXPECT_EQ(parse_value("{} x").error().text(), "trailing characters at line 1 column 4");
    // Nesting fails on the 128th opening bracket, before any closing one is read; 127 levels pass.
    std::string deep(128, '[');
    EXPECT_EQ(parse_value(deep + std::string(128, ']')).error().text(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse_value(std::string(127, '[') + std::string(127, ']')).ok());
}

TEST(JsonValue, EditedValuesReadAsRecords) {
    auto v = parse_value(R"({"expiration_time":"5","aws_temp_credentials":null,"azure_aad":"tok"})");
    ASSERT_TRUE(v.ok());
    // erase reports whether the key was there, so the second call returns false.
    ASSERT_TRUE(v.value().erase("aws_temp_credentials"));
    EXPECT_FALSE(v.value().erase("aws_temp_credentials"));
    auto tc = from_slice<jt::TemporaryCredential>(to_json(v.value()), jt::kTemporaryCredentialRecord);
    ASSERT_TRUE(tc.ok());
    EXPECT_EQ(tc.value().expiration_time, 5);
    EXPECT_EQ(tc.value().credentials.index(), 2u);

    // Error columns refer to the text rewritten by to_json, not to this spaced input: the closing
    // quote of "token" is at column 30 there, but at column 34 here.
    auto bad = parse_value(R"( { "authentication_type" : "token" } )");
    auto r = from_slice<jt::Recipient>(to_json(bad.value()), jt::kRecipientRecord);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid value: string \"token\", expected a known enum variant name at line 1 column 30");
    auto str = parse_value("\"x\"");
    EXPECT_EQ(from_slice<jt::Recipient>(to_json(str.value()), jt::kRecipientRecord).error().text(),
              "invalid type: string \"x\", expected struct Recipient at line 1 column 3");
}
