// A parsed JSON value (null, boolean, number, string, array, object), for
// JSON read by hand rather than into a record: the file service's Connect
// error bodies and end-of-stream messages, the text given to the control
// plane's JsonValue class. Objects keep their members sorted by key, a
// repeated key keeping its last value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace common::json {

class Value {
public:
    enum class Type : std::uint8_t { null, boolean, number, string, array, object };
    struct Member;
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();
    static Value boolean(bool v);
    static Value number(Number n);
    static Value string(std::string s);
    static Value array(Array a);
    // Sorts the members by key; of a repeated key the last one stays.
    static Value object(Object members);

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool as_bool() const { return std::get<1>(v_); }
    const Number& as_number() const { return std::get<2>(v_); }
    const std::string& as_string() const { return std::get<3>(v_); }
    const Array& as_array() const { return std::get<4>(v_); }
    Array& as_array() { return std::get<4>(v_); }
    const Object& as_object() const { return std::get<5>(v_); }
    Object& as_object() { return std::get<5>(v_); }

    // Object members by key (nullptr when absent or not an object).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Removes a member; false when there was none.
    bool erase(std::string_view key);

    bool operator==(const Value& other) const;

private:
    using Storage = std::variant<std::monostate, bool, Number, std::string, Array, Object>;
    explicit Value(Storage v);
    Storage v_;
};

struct Value::Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// Reads one value at the reader's position (depth counted, strings decoded).
bool read_value(Reader& r, Value& out);
// The whole-body entry: one value, then only whitespace.
Result<Value> parse_value(std::string_view body, unsigned depth_budget = 128);
// Compact JSON text of a value (numbers keep their class: floats always carry
// a point or an exponent).
void write_value(Writer& w, const Value& v);
std::string to_json(const Value& v);

}  // namespace common::json
