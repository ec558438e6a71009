// Every catalog message with a record reader, field by field: each field is
// read under both of its keys, a repeated field is refused (or, in records
// with a oneof group, replaced), a second oneof member is refused, and a
// value that is no record names the message in its error.
#include <gtest/gtest.h>

#include <string>

#include "uc/index.gen.hpp"
#include "model_shape.hpp"
#include "uc_golden.hpp"

namespace {

namespace m = common::model;
using model_shape::Shape;
using model_shape::shape_of;

// A JSON value that sets the field to something the writer writes, and the
// form the writer gives it.
std::pair<std::string, std::string> sample(const m::FieldInfo& f) {
    const m::EnumTable* e = f.enumeration;
    std::string last = e ? "\"" + std::string(e->values[e->value_count - 1].name) + "\"" : "";
    std::string zero = e ? "\"" + std::string(e->values[0].name) + "\"" : "";
    switch (shape_of(f)) {
        case Shape::String: return f.oneof >= 0 ? std::pair{R"("")", R"("")"} : std::pair{R"("x")", R"("x")"};
        case Shape::OptionalString: return {R"("")", R"("")"};
        case Shape::Bool: return {"true", "true"};
        case Shape::OptionalBool: return {"false", "false"};
        case Shape::Int32: return {R"("5")", "5"};
        case Shape::OptionalInt32: return {"0", "0"};
        case Shape::Int64: return {"7.0", R"("7")"};
        case Shape::OptionalInt64: return {"0", R"("0")"};
        case Shape::Enum: return {last, last};
        case Shape::OptionalEnum: return {"0", zero};
        case Shape::StringList: return {R"(["a"])", R"(["a"])"};
        case Shape::MessageList: return {"[{}]", "[{}]"};
        case Shape::Map: return {R"({"k":"v"})", R"({"k":"v"})"};
        case Shape::Message: return {"{}", "{}"};
        case Shape::Other: break;
    }
    return {};
}

TEST(UcEveryReader, KeysDuplicatesOneofsAndExpectations) {
    int messages = 0;
    for (std::uint32_t i = 0; i < sdk_gen::uc_index.message_count; ++i) {
        const m::MessageTable& t = *sdk_gen::uc_index.messages[i];
        if (!(t.flags & m::kMessageReader) || t.name == "ApiErrorBody") continue;  // the error body has its own reader
        ++messages;
        const std::string name(t.name);
        EXPECT_EQ(uc_golden::read(t, "{}"), "json:{}") << name;
        EXPECT_EQ(uc_golden::read(t, R"(  "x")"),
                  "error:invalid type: string \"x\", expected struct " + name + " at line 1 column 5");
        EXPECT_EQ(uc_golden::read(t, "[]"), t.oneof_count ? "error:invalid type: sequence, expected struct " + name +
                                                                 " at line 1 column 0"
                                                           : "json:{}");
        for (std::uint32_t k = 0; k < t.field_count; ++k) {
            const m::FieldInfo& f = t.fields[k];
            auto [in, out] = sample(f);
            std::string want = "json:{\"" + std::string(f.name) + "\":" + out + "}";
            for (std::string_view key : {f.name, f.json_name}) {
                EXPECT_EQ(uc_golden::read(t, "{\"" + std::string(key) + "\":" + in + "}"), want)
                    << name << "." << f.name << " under " << key;
            }
            std::string twice = "{\"" + std::string(f.name) + "\":" + in + ",\"" + std::string(f.json_name) + "\":" + in + "}";
            std::string got = uc_golden::read(t, twice);
            if (f.oneof >= 0) {
                EXPECT_EQ(got.substr(0, got.find(" at line")),
                          "error:multiple oneof fields set for '" + std::string(t.oneofs[f.oneof].name) + "'")
                    << name << "." << f.name;
            } else if (t.oneof_count) {
                EXPECT_EQ(got, want) << name << "." << f.name;  // a later entry replaces the earlier one
            } else {
                EXPECT_EQ(got.substr(0, got.find(" at line")), "error:duplicate field `" + std::string(f.name) + "`")
                    << name << "." << f.name;
            }
            // A snake_case key in another case names nothing.
            std::string upper(f.name);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (upper != f.name) {
                EXPECT_EQ(uc_golden::read(t, "{\"" + upper + "\":" + in + "}"), "json:{}") << name;
            }
        }
    }
    EXPECT_GT(messages, 60);
}

}  // namespace
