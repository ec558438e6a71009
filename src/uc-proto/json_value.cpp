/*
 * Builds a JsonValue tree by recursive descent over the text core's reader. The inner parse reads
 * one token and calls itself for array elements and member values, while parse_json_value starts
 * it and then requires the end of the body. A failure returns false up through the recursion with
 * the error held in the reader, and the partial tree is dropped.
 */
#include "uc-proto/json_value.hpp"

#include <unordered_map>

namespace uc_proto {
namespace {

using common::json::Reader;
using common::json::Token;

// Member count at which name lookup changes from a scan to a hash index, so that short objects
// never fill a map.
constexpr std::size_t kIndexFrom = 16;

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
            // Reading the token leaves the opening bracket in place; bump consumes it. Failure
            // paths skip leave because the reader is given up after an error.
            if (!r.enter()) return false;
            r.bump();
            bool first = true;
            for (;;) {
                bool has = false;
                if (!r.next_element(first, has)) return false;
                if (!has) break;
                // Parsing straight into the new element works because the nested call changes only
                // that element, never this vector, so the reference stays valid.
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
            // Where each name stands, once the object is long enough for a
            // linear search to cost more than the index.
            std::unordered_map<std::string, std::size_t> index;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!r.next_key(first, has, key)) return false;
                if (!has) break;
                // Starts as "not found": unless a lookup lowers it, the name is new and goes at
                // the end.
                std::size_t at = out.object.size();
                // An empty index means the object is still short. Once built it holds at least
                // sixteen names, so this test never falls back to scanning.
                if (!index.empty()) {
                    if (auto it = index.find(std::string(key)); it != index.end()) at = it->second;
                } else {
                    for (std::size_t i = 0; i < out.object.size(); ++i) {
                        if (out.object[i].first == key) {
                            at = i;
                            break;
                        }
                    }
                }
                if (at == out.object.size()) {
                    out.object.emplace_back(std::string(key), JsonValue{});
                    if (!index.empty()) {
                        index.emplace(out.object.back().first, at);
                    } else if (out.object.size() == kIndexFrom) {
                        // The sixteenth distinct name indexes all sixteen at once; later names are
                        // added singly above.
                        for (std::size_t i = 0; i < out.object.size(); ++i) index.emplace(out.object[i].first, i);
                    }
                }
                // A repeated name keeps its first place and takes the later value.
                JsonValue value;
                // Reading into a fresh value makes the replacement complete. Parsing into the old
                // one would turn {"a": [1], "a": [2]} into [1, 2].
                if (!r.colon() || !parse(r, value)) return false;
                out.object[at].second = std::move(value);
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
    if (!parse(r, v) || !r.finish()) return common::Err{r.take_error()};
    return v;
}

// Rebuilds a token so that tree values are named in errors just as the reader names them. Arrays
// and objects are told by their type alone.
std::string describe(const JsonValue& value) {
    Token t;
    t.type = value.type;
    t.boolean = value.boolean;
    t.number = value.number;
    t.string = value.string;
    return common::json::describe(t);
}

}  // namespace uc_proto
