// The compact writer: separators, escapes and number forms of request bodies.
#include <gtest/gtest.h>

#include <limits>

#include "common/json/writer.hpp"

using common::json::Writer;

TEST(JsonWriter, CompactObjectsArraysAndEscapes) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("kind");
    w.string("x");
    w.key("count");
    w.int64(2);
    w.key("version");
    // Written as a string of digits, unlike int64 above. The minimum is the edge case, since its
    // magnitude does not fit an int64.
    w.int64_quoted(INT64_MIN);
    w.key("list");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_object();
    w.end_object();
    w.null();
    w.boolean(false);
    w.end_array();
    w.key("");
    w.string("");
    w.key("text");
    w.string(std::string("a\"\\\t\x01\x1f\b\f\n\r/\x7f\xC3\xA9", 14));
    w.end_object();
    EXPECT_EQ(out,
              "{\"kind\":\"x\",\"count\":2,\"version\":\"-9223372036854775808\",\"list\":[{},{},null,false],"
              "\"\":\"\",\"text\":\"a\\\"\\\\\\t\\u0001\\u001f\\b\\f\\n\\r/\x7f\xC3\xA9\"}");
}

TEST(JsonWriter, Numbers) {
    std::string out;
    Writer w(out);
    w.begin_array();
    // A whole double keeps its ".0".
    EXPECT_TRUE(w.number(3));
    EXPECT_TRUE(w.number(1e16));
    EXPECT_TRUE(w.number(0.000001));
    EXPECT_TRUE(w.number(-0.0));
    // A refused number must leave no stray comma: -1 follows -0.0 directly in the expected text.
    EXPECT_FALSE(w.number(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(w.number(std::numeric_limits<double>::infinity()));
    w.int64(-1);
    w.end_array();
    EXPECT_EQ(out, "[3.0,1e+16,1e-6,-0.0,-1]");
}
