#include "uc-proto/json_value.hpp"

namespace uc_proto {
namespace {

using common::json::Reader;
using common::json::Token;

bool parse(Reader& r, JsonValue& out) {
    Token t;
    if (!r.read_token(t)) return false;
    out.type = t.type;
    switch (t.type) {
        case Token::Type::null: return true;
        case Token::Type::boolean: out.boolean = t.boolean; return true;
        case Token::Type::number: out.number = t.number; return true;
        case Token::Type::string: out.string.assign(t.string); return true;
        case Token::Type::array: {
            if (!r.enter()) return false;
            r.bump();
            bool first = true;
            for (;;) {
                bool has = false;
                if (!r.next_element(first, has)) return false;
                if (!has) break;
                if (!parse(r, out.array.emplace_back())) return false;
            }
            if (!r.end_array()) return false;
            r.leave();
            return true;
        }
        case Token::Type::object: {
            if (!r.enter()) return false;
            r.bump();
            bool first = true;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!r.next_key(first, has, key)) return false;
                if (!has) break;
                auto& entry = out.object.emplace_back(std::string(key), JsonValue{});
                if (!r.colon() || !parse(r, entry.second)) return false;
            }
            if (!r.end_object()) return false;
            r.leave();
            return true;
        }
    }
    return false;
}

}  // namespace

common::json::Result<JsonValue> parse_json_value(std::string_view body) {
    Reader r(body);
    JsonValue v;
    if (!parse(r, v) || !r.finish()) return r.take_error();
    return v;
}

std::string describe(const JsonValue& value) {
    Token t;
    t.type = value.type;
    t.boolean = value.boolean;
    t.number = value.number;
    t.string = value.string;
    return common::json::describe(t);
}

}  // namespace uc_proto
