// Reader of the catalog's error reply body, on the text core's pull reader.
#include "uc-proto/api_error_body.hpp"

#include "common/json/reader.hpp"

namespace uc_proto {
namespace {

using common::json::Reader;
using common::json::Token;

// Names the expected shape in the wrong-type and wrong-length messages.
constexpr std::string_view kExpected = "struct ApiErrorBody";

// A required text: only a JSON string.
bool read_text(Reader& r, std::string& out) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::string) {
        out.assign(t.string);
        return true;
    }
    if (t.type == Token::Type::array || t.type == Token::Type::object) return r.fail_container_consumed(t, "a string");
    return r.fail_here(common::json::invalid_type(common::json::describe(t), "a string"));
}

// Reads the members after the opening brace, which read_record has already consumed. Fields may
// come in either order, and a member with an unknown key is skipped whole.
bool read_object(Reader& r, ApiErrorBody& out) {
    bool seen[2] = {false, false};
    bool first = true;
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(first, has, key)) return false;
        if (!has) break;
        // Both spellings share slot 0, so {"error_code": "A", "errorCode": "B"} is refused as a
        // duplicate although the keys differ. Slot 2 stands for an unknown key, which may repeat.
        int slot = (key == "error_code" || key == "errorCode") ? 0 : key == "message" ? 1 : 2;
        if (slot < 2 && seen[slot]) {
            return r.fail_unpositioned(slot == 0 ? "duplicate field `error_code`" : "duplicate field `message`");
        }
        if (!r.colon()) return false;
        if (slot == 2) {
            if (!r.skip_value()) return false;
            continue;
        }
        seen[slot] = true;
        if (!read_text(r, slot == 0 ? out.error_code : out.message)) return false;
    }
    if (!r.end_object()) return false;
    // Presence is judged by the flags and not by the text, so an empty string counts as given. For
    // {} the error names `error_code`, because it is tested first.
    if (!seen[0]) return r.fail_here("missing field `error_code`");
    if (!seen[1]) return r.fail_here("missing field `message`");
    return true;
}

// The positional form: element 0 is the code, element 1 the message. For ["A"] the loop stops at i
// = 1 and reports "invalid length 1, expected struct ApiErrorBody with 2 elements".
bool read_array(Reader& r, ApiErrorBody& out) {
    bool first = true;
    std::string* slots[2] = {&out.error_code, &out.message};
    for (int i = 0; i < 2; ++i) {
        bool has = false;
        if (!r.next_element(first, has)) return false;
        if (!has) {
            return r.fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(kExpected) +
                               " with 2 elements");
        }
        if (!read_text(r, *slots[i])) return false;
    }
    return r.end_array();
}

bool read_record(Reader& r, ApiErrorBody& out) {
    int c = r.peek();
    if (c < 0) return r.fail_peek(common::json::msg::kEofValue);
    if (c == '{' || c == '[') {
        // Once enter succeeds, leave runs on success and failure alike, so the two stay paired.
        // The bump consumes the bracket that peek only looked at.
        if (!r.enter()) return false;
        r.bump();
        bool ok = c == '{' ? read_object(r, out) : read_array(r, out);
        if (!ok) {
            // An error raised without a position gets one here, after the reader has dealt with
            // the rest of the container.
            if (!r.error().has_position()) {
                r.close_after_error(c == '{' ? '}' : ']');
                r.fix_position();
            }
        }
        r.leave();
        return ok;
    }
    // A scalar is read only so that the error can name what was found.
    Token t;
    if (!r.read_token(t)) return false;
    return r.fail_here(common::json::invalid_type(common::json::describe(t), kExpected));
}

}  // namespace

common::json::Result<ApiErrorBody> api_error_body_from_slice(std::string_view body) {
    Reader r(body);
    ApiErrorBody out;
    if (!read_record(r, out) || !r.finish()) return common::Err{r.take_error()};
    return out;
}

}  // namespace uc_proto
