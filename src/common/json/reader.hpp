// The pull reader over one reply body: strict JSON (RFC 8259), read in place,
// front to back, with the exact error texts and " at line L column C" positions
// that every family's replies report.
//
// How generated code uses it: mostly not directly. Generated record tables
// (record.hpp) are walked by the record engine, which drives this Reader. A
// hand-written field reader (a `Kind::custom` field, such as a timestamp or a
// google.protobuf.Value) gets the Reader positioned before the field's value
// and uses the primitives below: `peek` to look at the first byte, `read_token`
// to read a scalar (or learn that an array or object starts), `begin_array` /
// `next_element` / `end_array` and `begin_object` / `next_key` / `colon` /
// `end_object` to walk containers, and `fail_*` to report an error. Every
// primitive returns false on failure with the error stored in the Reader
// (`error()`); the caller returns false at once and does not read further.
//
// Positions follow one rule: an error found while looking at a byte that was
// not consumed (structural errors, "trailing characters", "recursion limit
// exceeded", "expected value") points just after that byte (`fail_peek`); every
// other error points at the last byte consumed (`fail_here`). Record-level
// errors are made unpositioned (`fail_unpositioned`) and positioned by the
// record engine after the record's closing check (`fix_position`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json/error.hpp"

namespace common::json {

// Error texts of the JSON reader itself (quoted exactly by every family).
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// A JSON number as the reader classifies it: a non-negative integer that fits
// 64 unsigned bits, a negative integer that fits 64 signed bits (not -0), or a
// double (a fraction or exponent, the literal -0, or an integer outside both).
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    Number() : u(0) {}
    static Number from_u64(std::uint64_t v) { Number n; n.kind = Kind::u64; n.u = v; return n; }
    static Number from_i64(std::int64_t v) { Number n; n.kind = Kind::i64; n.i = v; return n; }
    static Number from_f64(double v) { Number n; n.kind = Kind::f64; n.f = v; return n; }
};

// One JSON value as `read_token` delivers it. For arrays and objects only the
// opening bracket has been seen (not consumed); the caller decides whether to
// enter the container, skip it or fail.
struct Token {
    enum class Type : std::uint8_t { null, boolean, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    Number number;
    // The decoded text of a string: points into the body when the string has
    // no escapes, otherwise into the Reader's scratch buffer (valid until the
    // next string is read).
    std::string_view string;
};

// How a found value is named in "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}": "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"" (debug-escaped), "sequence", "map".
std::string describe(const Token& token);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);

// "invalid type: {found}, expected {expected}" and the invalid-value form.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

class Reader {
public:
    // `depth_budget`: nesting depth available for the whole body; entering a
    // container when only one level is left fails, so at most budget-1
    // containers are open at once (127 for the usual 128).
    explicit Reader(std::string_view body, unsigned depth_budget = 128);

    std::string_view body() const { return body_; }
    std::size_t offset() const { return pos_; }

    // --- whitespace and bytes ---
    // Skips space, tab, line feed and carriage return; returns the next byte
    // without consuming it, or -1 at the end of the body.
    int peek() {
        while (pos_ < body_.size()) {
            unsigned char c = static_cast<unsigned char>(body_[pos_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++pos_;
        }
        return -1;
    }
    // Consumes one byte (the one `peek` returned).
    void bump() { ++pos_; }
    // Moves to an offset where a value is known to start (found by a scan
    // of the body; see split.hpp). Nothing is checked.
    void seek(std::size_t offset) { pos_ = offset; }

    // --- errors (each returns false, so `return r.fail_peek(...)` reads well) ---
    bool fail_peek(std::string_view message);   // at the byte just looked at
    bool fail_here(std::string_view message);   // at the last byte consumed
    bool fail_unpositioned(std::string message);
    // Gives an unpositioned error the current position (the last byte consumed).
    void fix_position();
    bool failed() const { return failed_; }
    const Error& error() const { return error_; }
    Error take_error();

    // --- depth ---
    // Takes one level for a container about to be entered; fails with
    // "recursion limit exceeded" at the byte just looked at.
    bool enter();
    void leave() { ++depth_; }

    // --- values ---
    // Reads one value's start: literals, numbers and strings are read whole
    // and consumed; for `[` and `{` nothing is consumed (Token::Type::array /
    // object). At the end of the body fails with "EOF while parsing a value";
    // a byte that starts no value fails with "expected value".
    bool read_token(Token& out);
    // After the opening `"` was consumed: reads the rest of a string with its
    // escapes resolved and checks UTF-8.
    bool read_string_body(std::string_view& out);
    // Moves a text that `read_string_body` left in the scratch buffer into
    // `out` instead of copying it (a long escaped text is then held once, not
    // twice). Returns false, doing nothing, when `s` is not the scratch text.
    bool take_scratch(std::string_view s, std::string& out) {
        if (s.data() != scratch_.data() || s.size() != scratch_.size()) return false;
        out = std::move(scratch_);
        scratch_ = std::string();
        return true;
    }
    // Reads and discards one complete value of any shape without recursion
    // (open brackets are kept on an explicit stack). When `use_depth` is set,
    // nested containers also spend the depth budget (and fail with
    // "recursion limit exceeded"); otherwise skipped values nest freely.
    bool skip_value(bool use_depth = false);

    // --- arrays ---
    // After `[` was consumed: `first` starts true. Sets `has` to whether an
    // element follows (separators checked: "expected `,` or `]`", "trailing
    // comma", "EOF while parsing a list" / "EOF while parsing a value").
    bool next_element(bool& first, bool& has);
    // The closing check of an array whose elements are done: consumes `]`;
    // fails with "trailing comma" / "trailing characters" / "EOF while
    // parsing a list" (a `,` before the failure is consumed).
    bool end_array();

    // --- objects ---
    // After `{` was consumed: `first` starts true. Sets `has` and, when it is
    // set, `key` to the decoded key ("key must be a string", "expected `,` or
    // `}`", "trailing comma", "EOF while parsing an object" / "a value").
    bool next_key(bool& first, bool& has, std::string_view& key);
    // The same, trying first whether the key is exactly `likely` or
    // `likely_alt` (plain bytes, no escapes) before reading it in general.
    // (Taken by reference: the record engine passes its table's keys, which
    // then need no copying onto the stack.)
    bool next_key_hinted(bool& first, bool& has, std::string_view& key, const std::string_view& likely,
                         const std::string_view& likely_alt);
    // The `:` after a key ("expected `:`", "EOF while parsing an object").
    bool colon() {
        if (pos_ < body_.size() && body_[pos_] == ':') {  // the usual `"key":`
            ++pos_;
            return true;
        }
        return colon_slow();
    }
    // The closing check of an object: consumes `}`; fails with "trailing
    // comma" / "trailing characters" / "EOF while parsing an object".
    bool end_object();
    // The closing check run after a failed entry or element: skips whitespace
    // and consumes `}` (or `]`) when it comes next; reports nothing.
    void close_after_error(char closing);

    // Fails with an invalid-type error for a container that a scalar reader
    // does not take, the way the plain (nullable) readers do: takes one level,
    // consumes the bracket, whitespace and an immediately following closing
    // bracket, then fails positioned there. `token` is the array/object token.
    bool fail_container_consumed(const Token& token, std::string_view expected);

    // The whole-body check: only whitespace may follow ("trailing characters").
    bool finish();

private:
    bool fail_at(std::size_t offset, std::string_view message);
    bool colon_slow();
    bool parse_ident(std::string_view rest);
    bool parse_number(bool negative, Number& out);
    bool parse_exponent_tail(std::size_t start, bool negative, Number& out);
    bool finish_float(std::size_t start, Number& out);
    bool parse_escape();
    bool parse_unicode_escape();
    bool decode_hex4(std::uint32_t& out);
    bool skip_string();
    bool skip_escape();
    bool skip_number();

    std::string_view body_;
    std::size_t pos_ = 0;
    unsigned depth_;
    bool failed_ = false;
    Error error_;
    std::string scratch_;
};

// Byte equality of n bytes, inline for short keys (the readers' key matches).
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::uint64_t a0, b0, a1, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
        std::uint32_t a0, b0, a1, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + n - 4, 4);
        std::memcpy(&b1, b + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

}  // namespace common::json
