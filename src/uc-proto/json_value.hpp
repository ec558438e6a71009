// A parsed JSON value (a tree) for the temporary-credential reply, which is
// parsed first, adjusted, then read into its message. Unlike
// common::json::Value (members sorted by key), it keeps object members in
// document order, because that reply's reading rules depend on the order
// ("expirationTime" then "expiration_time": the later entry wins). A name
// repeated in one object is held once, at the place of its first occurrence,
// with the value of its last. Parsing is the text core's reader.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/reader.hpp"

namespace uc_proto {

struct JsonValue {
    using Type = common::json::Token::Type;
    Type type = Type::null;
    bool boolean = false;
    common::json::Number number;
    std::string string;
    std::vector<JsonValue> array;
    // Object members in document order, each name once.
    std::vector<std::pair<std::string, JsonValue>> object;
};

// Parses one whole body (one value, then only whitespace) with the text
// core's reader: the same syntax, texts and positions as every reply.
common::json::Result<JsonValue> parse_json_value(std::string_view body);

// How a value is named in "invalid type: {}, expected {}".
std::string describe(const JsonValue& value);

}  // namespace uc_proto
