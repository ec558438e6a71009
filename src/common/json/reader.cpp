/*
 * Reads JSON straight from a body held in memory, one step at a time, without building a tree. The
 * reading methods share the position `pos_` and return false on failure, with the message and its
 * line and column left in `error_`. A caller takes a token, or walks an array or object with
 * next_element() or next_key() until `has` is false and then calls the matching end method;
 * finish() comes last. Strings without escapes are views into the body, while unescaped ones sit
 * in `scratch_`, which later reads and skips overwrite. Nesting is bounded by `depth_`, which
 * enter() takes from.
 */
#include "common/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/debug/writer.hpp"
#include "common/text/float.hpp"
#include "common/text/utf8.hpp"

namespace common::json {

std::string Error::text() const {
    if (line == 0) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

std::string Error::debug_text() const {
    std::string out = "Error(";
    debug::append_quoted(out, message);
    out += ", line: ";
    out += std::to_string(line);
    out += ", column: ";
    out += std::to_string(column);
    out += ')';
    return out;
}

std::string describe_string(std::string_view text) {
    std::string out = "string ";
    debug::append_quoted(out, text);
    return out;
}

// Gives the number as it appears in type errors, such as integer `5`; the kind chosen by
// parse_number() decides the wording, so an integer literal too large for 64 bits is described as
// floating point.
std::string describe(const Number& n) {
    std::string out;
    switch (n.kind) {
    case Number::Kind::u64:
        out = "integer `" + std::to_string(n.u) + "`";
        break;
    case Number::Kind::i64:
        out = "integer `" + std::to_string(n.i) + "`";
        break;
    case Number::Kind::f64:
        out = "floating point `";
        text::append_json_float(out, n.f);
        out += '`';
        break;
    }
    return out;
}

std::string describe(const Token& t) {
    switch (t.type) {
    case Token::Type::null: return "null";
    case Token::Type::boolean: return t.boolean ? "boolean `true`" : "boolean `false`";
    case Token::Type::number: return describe(t.number);
    case Token::Type::string: return describe_string(t.string);
    case Token::Type::array: return "sequence";
    case Token::Type::object: return "map";
    }
    return {};
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

// A budget of 0 is raised to 1 because enter() decrements before it tests, and an unsigned 0 would
// wrap to a huge allowance. A budget of n permits n - 1 nested containers, so both 0 and 1 permit
// none.
Reader::Reader(std::string_view body, unsigned depth_budget)
    : body_(body), depth_(depth_budget == 0 ? 1 : depth_budget) {}

// --- errors ---

bool Reader::fail_at(std::size_t offset, std::string_view message) {
    failed_ = true;
    error_.message.assign(message);
    // fail_peek() passes one past the current byte, which at the end of the body lies outside it.
    if (offset > body_.size()) offset = body_.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* data = body_.data();
    for (const char* p = data; offset != 0 && (p = static_cast<const char*>(std::memchr(p, '\n', data + offset - p)));) {
        ++line;
        ++p;
        line_start = static_cast<std::size_t>(p - data);
    }
    error_.line = line;
    error_.column = offset - line_start;
    return false;
}

bool Reader::fail_peek(std::string_view message) { return fail_at(pos_ + 1, message); }

// Reports the position just after the last consumed byte, so callers step over the offending byte
// first when the column should include it.
bool Reader::fail_here(std::string_view message) { return fail_at(pos_, message); }

bool Reader::fail_unpositioned(std::string message) {
    failed_ = true;
    error_.message = std::move(message);
    error_.line = 0;
    error_.column = 0;
    return false;
}

// Gives a position to an error that has none and leaves one already positioned alone, so the
// innermost position wins. The message is moved out first because fail_at() writes to the same
// string it would otherwise be viewing.
void Reader::fix_position() {
    if (failed_ && error_.line == 0) {
        std::string message = std::move(error_.message);
        fail_at(pos_, message);
    }
}

// Also clears the failure flag. The stored message is moved away, so the error can be taken once
// per failure.
Error Reader::take_error() {
    failed_ = false;
    return std::move(error_);
}

bool Reader::enter() {
    if (--depth_ == 0) {
        // The failed step is given back, so a caller must not call leave() after enter() returns
        // false.
        ++depth_;
        return fail_peek(msg::kRecursionLimit);
    }
    return true;
}

// --- literals ---

bool Reader::parse_ident(std::string_view rest) {
    // The caller has consumed the first letter. A wrong byte is consumed before the error, so
    // "nulx" fails at column 4.
    for (char expected : rest) {
        if (pos_ >= body_.size()) return fail_here(msg::kEofValue);
        char c = body_[pos_++];
        if (c != expected) return fail_here(msg::kExpectedIdent);
    }
    return true;
}

// --- numbers ---

namespace {
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether a well-formed, non-zero number literal is at least 1 in magnitude
// (used only to tell overflow from underflow).
bool decimal_order_positive(const char* p, const char* end) {
    if (p < end && *p == '-') ++p;
    long long int_digits = 0;
    long long first_nonzero = -1;  // index among all mantissa digits
    long long index = 0;
    bool after_point = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        if (!after_point) ++int_digits;
        if (first_nonzero < 0 && *p != '0') first_nonzero = index;
        ++index;
    }
    long long exp = 0;
    if (p < end) {
        ++p;
        bool neg = false;
        if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
        for (; p < end; ++p) {
            // The exponent stops growing past a thousand million, so a literal with very many
            // exponent digits cannot overflow the counter, and its sign still settles the answer.
            if (exp < 1000000000LL) exp = exp * 10 + (*p - '0');
        }
        if (neg) exp = -exp;
    }
    if (first_nonzero < 0) return false;
    // The sum is the number of digits before the point once the exponent is applied. For 0.001e5
    // there is 1 integer digit, the first non-zero digit has index 3 and the exponent is 5: 1 - 3
    // + 5 = 3, and the value 100 does have three digits.
    return int_digits - first_nonzero + exp > 0;
}
}  // namespace

// `negative`: a '-' was consumed. Reads an integer and, when a fraction or an
// exponent follows, the whole literal as a double.
bool Reader::parse_number(bool negative, Number& out) {
    // The start includes the sign, because finish_float() reads the literal again from its text.
    const std::size_t start = negative ? pos_ - 1 : pos_;
    if (pos_ >= body_.size()) return fail_here(msg::kEofValue);
    char c = body_[pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
        // JSON allows no digit after a leading zero, so 01 fails here.
        if (pos_ < body_.size() && is_digit(body_[pos_])) return fail_peek(msg::kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        while (pos_ < body_.size() && is_digit(body_[pos_])) {
            std::uint64_t digit = static_cast<std::uint64_t>(body_[pos_] - '0');
            if (!overflow) {
                // Tests for overflow before multiplying. With 1844674407370955161 read so far, a
                // next digit of 5 just reaches UINT64_MAX and is accepted, while 6 sets
                // `overflow`. The remaining digits are still consumed, since the whole literal is
                // then read as a double.
                if (significand > (UINT64_MAX - digit) / 10) {
                    overflow = true;
                } else {
                    significand = significand * 10 + digit;
                }
            }
            ++pos_;
        }
    } else {
        return fail_here(msg::kInvalidNumber);
    }
    if (pos_ < body_.size()) {
        char n = body_[pos_];
        if (n == '.' || n == 'e' || n == 'E') return parse_exponent_tail(start, negative, out);
    }
    if (overflow) return finish_float(start, out);
    if (!negative) {
        out = Number::from_u64(significand);
    } else if (significand == 0) {
        // An integer cannot hold a negative zero, so -0 becomes a double to keep its sign.
        out = Number::from_f64(-0.0);
    } else if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out = Number::from_i64(static_cast<std::int64_t>(0 - significand));
    } else {
        return finish_float(start, out);
    }
    return true;
}

// At a '.', 'e' or 'E' after the integer digits.
bool Reader::parse_exponent_tail(std::size_t start, bool negative, Number& out) {
    if (body_[pos_] == '.') {
        ++pos_;
        std::size_t digits = 0;
        while (pos_ < body_.size() && is_digit(body_[pos_])) {
            ++pos_;
            ++digits;
        }
        // A point needs at least one digit after it: "1." at the end of the body is reported as an
        // early end, "1.x" as an invalid number.
        if (digits == 0) {
            if (pos_ < body_.size()) return fail_peek(msg::kInvalidNumber);
            return fail_peek(msg::kEofValue);
        }
    }
    if (pos_ < body_.size() && (body_[pos_] == 'e' || body_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < body_.size() && (body_[pos_] == '+' || body_[pos_] == '-')) ++pos_;
        if (pos_ >= body_.size()) return fail_here(msg::kEofValue);
        // The byte is consumed before it is tested, so the error column includes it. At least one
        // exponent digit is required, with or without a sign.
        if (!is_digit(body_[pos_++])) return fail_here(msg::kInvalidNumber);
        while (pos_ < body_.size() && is_digit(body_[pos_])) ++pos_;
    }
    (void)negative;
    return finish_float(start, out);
}

// The literal body_[start, pos_) is well-formed; read it as a double.
bool Reader::finish_float(std::size_t start, Number& out) {
    const char* first = body_.data() + start;
    const char* last = body_.data() + pos_;
    double v = 0;
    auto res = std::from_chars(first, last, v);
    // from_chars gives the same code for too large and too small and leaves `v` unset by the
    // literal, so the text decides: 1e-400 has order 1 - 0 - 400 = -399 and reads as zero with its
    // sign kept, while 1e400 has order 401 and fails.
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is out of range.
        if (!decimal_order_positive(first, last)) {
            v = (*first == '-') ? -0.0 : 0.0;
        } else {
            return fail_here(msg::kNumberOutOfRange);
        }
    } else if (res.ec != std::errc() || !std::isfinite(v)) {
        return fail_here(msg::kNumberOutOfRange);
    }
    out = Number::from_f64(v);
    return true;
}

// --- strings ---

namespace {

// The first byte in [p, end) that is '"', '\\' or below 0x20; `high` is
// set when a byte of 0x80 or above comes before it.
inline const char* scan_plain(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    // SSE2 has no unsigned byte comparison, so control bytes are found through the maximum: max(v,
    // 0x1F) equals 0x1F exactly when v is at most 0x1F.
    const __m128i ctrl = _mm_set1_epi8(0x1F);
    // Only full blocks of 16 are loaded, so no byte past `end` is read; the loop below handles the
    // rest.
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, ctrl), ctrl));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
            // Only bytes before the stop count. With the hit at index 3 the mask is 0b111, so a
            // high byte at index 5 is ignored. `high` is set here but not cleared, which lets a
            // caller gather it over several scans.
            if (highs & ((1u << at) - 1)) high = true;
            return p + at;
        }
        if (highs) high = true;
        p += 16;
    }
#endif
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) return p;
        if (c & 0x80) high = true;
        ++p;
    }
    return end;
}

// Expects a code point that is not a surrogate and is at most U+10FFFF; parse_unicode_escape()
// ensures both. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
inline void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool Reader::decode_hex4(std::uint32_t& out) {
    // With fewer than four bytes left the string cannot be complete, so the error is placed at the
    // end of the body, whatever those bytes are.
    if (body_.size() - pos_ < 4) {
        pos_ = body_.size();
        return fail_here(msg::kEofString);
    }
    std::uint32_t v = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(body_[pos_ + i]);
        // A bad digit does not stop the loop: all four bytes are consumed first, so the error
        // falls after the whole group. `out` is left unwritten in that case.
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return fail_here(msg::kInvalidEscape);
    out = v;
    return true;
}

bool Reader::parse_unicode_escape() {
    std::uint32_t n = 0;
    if (!decode_hex4(n)) return false;
    // The second half of a surrogate pair cannot come first.
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(msg::kLoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch_, n);
        return true;
    }
    // A leading surrogate: a trailing one must follow as \uXXXX.
    if (pos_ >= body_.size()) return fail_here(msg::kEofString);
    if (body_[pos_] != '\\') {
        // The unexpected byte is consumed so that the error position includes it.
        ++pos_;
        return fail_here(msg::kUnexpectedEndOfHexEscape);
    }
    ++pos_;
    if (pos_ >= body_.size()) return fail_here(msg::kEofString);
    if (body_[pos_] != 'u') {
        ++pos_;
        return fail_here(msg::kUnexpectedEndOfHexEscape);
    }
    ++pos_;
    std::uint32_t n2;
    if (!decode_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(msg::kLoneLeadingSurrogate);
    // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
    // 0x10000 gives U+1F600.
    push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// Called just after the backslash; appends the decoded character to `scratch_`.
bool Reader::parse_escape() {
    if (pos_ >= body_.size()) return fail_here(msg::kEofString);
    char c = body_[pos_++];
    switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail_here(msg::kInvalidEscape);
    }
}

// Called just after the opening quote and consumes the closing one. `out` views the body when the
// string has no escapes, and `scratch_` otherwise; in the second case it must be used or copied
// before the next read that touches `scratch_`.
bool Reader::read_string_body(std::string_view& out) {
    const char* data = body_.data();
    const char* end = data + body_.size();
    std::size_t start = pos_;
    bool high = false;
    const char* p = scan_plain(data + pos_, end, high);
    if (p < end && *p == '"') {
        // Fast path: no escapes.
        std::string_view s(data + start, static_cast<std::size_t>(p - data) - start);
        pos_ = static_cast<std::size_t>(p - data) + 1;
        // Pure ASCII is valid UTF-8 already, so the check runs only when a high byte was seen.
        if (high && !text::is_valid_utf8(s)) return fail_here(msg::kInvalidUnicode);
        out = s;
        return true;
    }
    scratch_.clear();
    for (;;) {
        pos_ = static_cast<std::size_t>(p - data);
        if (p == end) return fail_here(msg::kEofString);
        char c = *p;
        if (c == '"') {
            // Appends the plain run since the last escape; `start` marks where that run began.
            scratch_.append(data + start, pos_ - start);
            ++pos_;
            // Escapes only produce valid UTF-8; raw bytes need a check.
            if (high && !text::is_valid_utf8(scratch_)) return fail_here(msg::kInvalidUnicode);
            out = scratch_;
            return true;
        }
        if (c == '\\') {
            scratch_.append(data + start, pos_ - start);
            ++pos_;
            // The common one-letter escapes inline; the rest (and errors) below.
            char unescaped = 0;
            if (pos_ < body_.size()) {
                switch (data[pos_]) {
                case '"': unescaped = '"'; break;
                case '\\': unescaped = '\\'; break;
                case '/': unescaped = '/'; break;
                case 'n': unescaped = '\n'; break;
                case 't': unescaped = '\t'; break;
                default: break;
                }
            }
            if (unescaped) {
                scratch_.push_back(unescaped);
                ++pos_;
            } else if (!parse_escape()) {
                return false;
            }
            start = pos_;
            p = scan_plain(data + pos_, end, high);
            continue;
        }
        // A raw control byte is not allowed inside a string; it is consumed so that the column
        // points at it.
        ++pos_;
        return fail_here(msg::kControlCharacter);
    }
}

// --- tokens ---

bool Reader::read_token(Token& out) {
    int c = peek();
    switch (c) {
    case -1:
        return fail_peek(msg::kEofValue);
    case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        out.type = Token::Type::null;
        return true;
    case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        out.type = Token::Type::boolean;
        out.boolean = true;
        return true;
    case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        out.type = Token::Type::boolean;
        out.boolean = false;
        return true;
    case '-':
        ++pos_;
        out.type = Token::Type::number;
        return parse_number(true, out.number);
    case '"':
        ++pos_;
        out.type = Token::Type::string;
        return read_string_body(out.string);
    case '[':
        // The opening bracket is not consumed: `pos_` stays on it, and the caller must enter the
        // container or skip it.
        out.type = Token::Type::array;
        return true;
    case '{':
        out.type = Token::Type::object;
        return true;
    default:
        if (c >= '0' && c <= '9') {
            out.type = Token::Type::number;
            // Unlike '-', the first digit is left in place, because parse_number() reads it
            // itself.
            return parse_number(false, out.number);
        }
        return fail_peek(msg::kExpectedValue);
    }
}

// --- skipping ---

bool Reader::skip_escape() {
    if (pos_ >= body_.size()) return fail_here(msg::kEofString);
    char c = body_[pos_++];
    switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
    case 'u': {
        // Only the four hex digits are checked, as no text is built; pairing surrogates is left to
        // parse_unicode_escape().
        std::uint32_t ignored;
        return decode_hex4(ignored);
    }
    default:
        return fail_here(msg::kInvalidEscape);
    }
}

bool Reader::skip_string() {
    const char* data = body_.data();
    const char* end = data + body_.size();
    for (;;) {
        // scan_plain() needs the flag, but skipping does not use it: UTF-8 is not checked in
        // skipped strings.
        bool high = false;
        const char* p = scan_plain(data + pos_, end, high);
        pos_ = static_cast<std::size_t>(p - data);
        if (p == end) return fail_here(msg::kEofString);
        if (*p == '"') {
            ++pos_;
            return true;
        }
        if (*p == '\\') {
            ++pos_;
            if (!skip_escape()) return false;
            continue;
        }
        return fail_here(msg::kControlCharacter);
    }
}

bool Reader::skip_number() {
    // At the first digit (a '-' already consumed). Syntax only.
    char c = pos_ < body_.size() ? body_[pos_] : '\0';
    if (pos_ < body_.size()) ++pos_;
    if (c == '0') {
        if (pos_ < body_.size() && is_digit(body_[pos_])) return fail_peek(msg::kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (pos_ < body_.size() && is_digit(body_[pos_])) ++pos_;
    } else {
        return fail_here(msg::kInvalidNumber);
    }
    if (pos_ < body_.size() && body_[pos_] == '.') {
        ++pos_;
        bool any = false;
        while (pos_ < body_.size() && is_digit(body_[pos_])) {
            ++pos_;
            any = true;
        }
        // A fraction without digits fails. Magnitude plays no part here, so a literal such as
        // 1e999 is skipped without an error.
        if (!any) return fail_peek(msg::kInvalidNumber);
    }
    if (pos_ < body_.size() && (body_[pos_] == 'e' || body_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < body_.size() && (body_[pos_] == '+' || body_[pos_] == '-')) ++pos_;
        char d = pos_ < body_.size() ? body_[pos_] : '\0';
        if (pos_ < body_.size()) ++pos_;
        if (!is_digit(d)) return fail_here(msg::kInvalidNumber);
        while (pos_ < body_.size() && is_digit(body_[pos_])) ++pos_;
    }
    return true;
}

// Skips one value of any depth in a loop, without recursion, so deep nesting costs a byte per
// level and no call stack. For [1,{"a":2}] the '[' is pushed when '{' opens, popped when '}'
// closes, and ends the skip at ']'. With `use_depth` each container also counts against the
// nesting budget. Clearing `scratch_` invalidates any unescaped string or key still viewed there.
bool Reader::skip_value(bool use_depth) {
    // Open containers live on a stack of bracket bytes in the scratch buffer;
    // `enclosing` is the innermost one (0: none).
    scratch_.clear();
    char enclosing = 0;
    // Counts the containers entered and not yet closed, so that unwind() can give exactly those
    // back to `depth_` on failure.
    unsigned entered = 0;
    auto unwind = [&] {
        if (use_depth) depth_ += entered;
    };
    for (;;) {
        int c = peek();
        char frame = 0;
        switch (c) {
        case -1:
            unwind();
            return fail_peek(msg::kEofValue);
        case 'n':
            ++pos_;
            if (!parse_ident("ull")) return unwind(), false;
            break;
        case 't':
            ++pos_;
            if (!parse_ident("rue")) return unwind(), false;
            break;
        case 'f':
            ++pos_;
            if (!parse_ident("alse")) return unwind(), false;
            break;
        case '-':
            ++pos_;
            if (!skip_number()) return unwind(), false;
            break;
        case '"':
            ++pos_;
            if (!skip_string()) return unwind(), false;
            break;
        case '[':
        case '{':
            if (use_depth) {
                if (!enter()) return unwind(), false;
                ++entered;
            }
            // A container nested in another saves the outer bracket; `frame` then holds the new
            // one.
            if (enclosing) scratch_ += enclosing;
            enclosing = 0;
            ++pos_;
            frame = static_cast<char>(c);
            break;
        default:
            if (c >= '0' && c <= '9') {
                if (!skip_number()) return unwind(), false;
                break;
            }
            unwind();
            return fail_peek(msg::kExpectedValue);
        }
        bool accept_comma;
        if (frame) {
            // Right after an opening bracket either the closing one or a first element may follow,
            // but no comma.
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!scratch_.empty()) {
            frame = scratch_.back();
            scratch_.pop_back();
            accept_comma = true;
        } else {
            // A scalar with nothing around it is the whole value.
            return true;
        }
        // Closes as many containers as end here, then stops before the next element or key. After
        // a comma no closing bracket is accepted, so "[1,]" fails in the next round for lack of a
        // value.
        for (;;) {
            int n = peek();
            if (n == ',' && accept_comma) {
                ++pos_;
                break;
            }
            if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
                ++pos_;
                if (use_depth) {
                    ++depth_;
                    --entered;
                }
                if (enclosing) {
                    frame = enclosing;
                    enclosing = 0;
                } else if (!scratch_.empty()) {
                    frame = scratch_.back();
                    scratch_.pop_back();
                } else {
                    return true;
                }
                // The container just closed is an element of the one around it, so a comma may
                // follow.
                accept_comma = true;
                continue;
            }
            if (n == -1) {
                unwind();
                return fail_peek(frame == '[' ? msg::kEofList : msg::kEofObject);
            }
            if (accept_comma) {
                unwind();
                return fail_peek(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd);
            }
            break;
        }
        // Inside an object the key and its colon are consumed here, so the next round always
        // starts at a value.
        if (frame == '{') {
            int k = peek();
            if (k == '"') {
                ++pos_;
            } else if (k == -1) {
                unwind();
                return fail_peek(msg::kEofObject);
            } else {
                unwind();
                return fail_peek(msg::kKeyMustBeString);
            }
            if (!skip_string()) return unwind(), false;
            int colon_byte = peek();
            if (colon_byte == ':') {
                ++pos_;
            } else if (colon_byte == -1) {
                unwind();
                return fail_peek(msg::kEofObject);
            } else {
                unwind();
                return fail_peek(msg::kExpectedColon);
            }
        }
        enclosing = frame;
    }
}

// --- arrays and objects ---

bool Reader::next_element(bool& first, bool& has) {
    int c = peek();
    if (c == -1) return fail_peek(msg::kEofList);
    // The closing bracket is left for end_array() to consume.
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return fail_peek(msg::kExpectedListCommaOrEnd);
    ++pos_;
    c = peek();
    // The byte after the comma is checked here so that "[1,]" is reported as a trailing comma, not
    // as a missing value.
    if (c == ']') return fail_peek(msg::kTrailingComma);
    if (c == -1) return fail_peek(msg::kEofValue);
    has = true;
    return true;
}

// Succeeds only at ']', so it also reports elements left behind by a caller that stopped early.
// The comma is consumed to tell a trailing comma from further elements.
bool Reader::end_array() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        return true;
    }
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return fail_peek(msg::kTrailingComma);
        return fail_peek(msg::kTrailingCharacters);
    }
    if (c == -1) return fail_peek(msg::kEofList);
    return fail_peek(msg::kTrailingCharacters);
}

// Works like next_element(), but also reads the key and leaves the position before the colon. The
// key may view `scratch_`, so it must be used before another string is read or a value skipped.
bool Reader::next_key(bool& first, bool& has, std::string_view& key) {
    int c = peek();
    if (c == -1) return fail_peek(msg::kEofObject);
    if (c == '}') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
    } else {
        if (c != ',') return fail_peek(msg::kExpectedObjectCommaOrEnd);
        ++pos_;
        c = peek();
        if (c == '}') return fail_peek(msg::kTrailingComma);
        if (c == -1) return fail_peek(msg::kEofValue);
    }
    if (c != '"') return fail_peek(msg::kKeyMustBeString);
    ++pos_;
    has = true;
    return read_string_body(key);
}

// Compares the next key with two guesses before reading it in the ordinary way, which saves
// scanning when keys arrive in the expected order. A wrong guess changes speed, not the result.
// Guesses are compared with the raw body, so they must hold no characters that JSON would escape.
bool Reader::next_key_hinted(bool& first, bool& has, std::string_view& key, const std::string_view& likely,
                             const std::string_view& likely_alt) {
    int c = peek();
    if (c == '"' && first) {
        first = false;
    } else if (c == ',' && !first) {
        const std::size_t comma = pos_;
        ++pos_;
        c = peek();
        if (c != '"') {
            // Let the general path report what follows the comma.
            pos_ = comma;
            return next_key(first, has, key);
        }
    } else {
        return next_key(first, has, key);
    }
    // At the opening quote of a key.
    const std::size_t at = pos_ + 1;
    const std::size_t left = body_.size() - at;
    const char* text = body_.data() + at;
    auto matches = [&](const std::string_view& k) {
        const std::size_t n = k.size();
        // The length test keeps text[n] inside the body, and the quote after the match rules out
        // longer keys: the guess "name" does not match "name_x". An empty guess is treated as no
        // guess.
        return n != 0 && n < left && text[n] == '"' && same_bytes(text, k.data(), n);
    };
    const std::string_view* hit = matches(likely) ? &likely : matches(likely_alt) ? &likely_alt : nullptr;
    if (hit) {
        pos_ = at + hit->size() + 1;
        // The key now views the guess's characters, not the body, so those must outlive its use.
        key = *hit;
        has = true;
        return true;
    }
    // No guess fits, so the key is read from just after its opening quote, with escapes decoded.
    pos_ = at;
    has = true;
    return read_string_body(key);
}

bool Reader::colon_slow() {
    int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c == -1) return fail_peek(msg::kEofObject);
    return fail_peek(msg::kExpectedColon);
}

bool Reader::end_object() {
    int c = peek();
    if (c == '}') {
        ++pos_;
        return true;
    }
    // The comma is reported without being consumed, unlike in end_array().
    if (c == ',') return fail_peek(msg::kTrailingComma);
    if (c == -1) return fail_peek(msg::kEofObject);
    return fail_peek(msg::kTrailingCharacters);
}

// Moves past the closing bracket, if it comes next, after an error has already been decided, so
// that the error's position falls behind it. It reports nothing itself.
void Reader::close_after_error(char closing) {
    int c = peek();
    if (c == closing) {
        ++pos_;
    } else if (closing == ']' && c == ',') {
        // The array's closing check consumes a comma before it fails.
        ++pos_;
        peek();
    }
}

// Rejects an array or object found where something else was expected, with `pos_` on its opening
// bracket. For "[]" both brackets are consumed and the error is at column 2; for "[1]" only the
// first is, which gives column 1. If the nesting budget is used up, that error is reported
// instead.
bool Reader::fail_container_consumed(const Token& token, std::string_view expected) {
    if (!enter()) return false;
    ++pos_;
    std::string message = invalid_type(describe(token), expected);
    close_after_error(token.type == Token::Type::array ? ']' : '}');
    leave();
    return fail_here(message);
}

// Called after the top-level value: the body must hold nothing more.
bool Reader::finish() {
    if (peek() != -1) return fail_peek(msg::kTrailingCharacters);
    return true;
}

}  // namespace common::json
