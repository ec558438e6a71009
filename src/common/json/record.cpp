/*
 * Fills typed records from JSON text, guided by tables that give a record's keys, field types and
 * storage offsets. Control enters at read_record, which picks an object, positional array or
 * well-known form; the entry loops match keys to table rows, and read_field sends a row's storage
 * to the reader for its type, which may call read_record again for nested messages. All of them
 * share one Reader, whose offset, depth and stored error carry the state, so a false return must
 * be passed up at once. Container readers follow one order: enter, bump, entries, closing check,
 * leave, fix_position. That order decides both the nesting limit and the position an error
 * reports.
 */
#include "common/json/record.hpp"

#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/model/scalar.hpp"
#include "common/model/types.hpp"
#include "common/text/base64.hpp"
#include "common/text/decimal.hpp"
#include "common/text/rfc3339.hpp"

namespace common::json {

// The values are matched to Dialect's fields by position, so they must stay in the order in which
// the struct declares them. Neighbours of the same type can be swapped without the compiler
// noticing, and an error would then quote the wrong text.
const Dialect kBitWidthDialect{
    "a 32-bit integer as integer, string, float, or null",
    "a u32 as integer, string, float, or null",
    "a 64-bit integer as a quoted decimal string, integer, float, or null",
    "a 64-bit integer value",
    "an integer in the 32-bit range",
    "a 32-bit enum value",
    false,
    false,
    false,
    128,
};

const Dialect kTypeNameDialect{
    "an i32 as integer, string, float, or null",
    "a u32 as integer, string, float, or null",
    "an i64 as a quoted decimal string, integer, float, or null",
    "an i64 value",
    "an integer in i32 range",
    "an i32 enum value",
    false,
    false,
    false,
    128,
};

// This dialect gives one more trailing value than the two above, which leave that field to its
// default. The number wordings equal those of kTypeNameDialect; the flags are what set the two
// apart.
const Dialect kControlPlaneDialect{
    "an i32 as integer, string, float, or null",
    "a u32 as integer, string, float, or null",
    "an i64 as a quoted decimal string, integer, float, or null",
    "an i64 value",
    "an integer in i32 range",
    "an i32 enum value",
    true,
    true,
    true,
    128,
    true,
};

// --- numbers ---

namespace {

// Whole doubles up to this bound convert to int64 exactly. The bound itself is accepted, while
// 4503599627370496.0 is already refused, even though a double can hold it.
constexpr double kMaxExactFloat = 4503599627370495.0;  // 2^52 - 1

// A finite double with no fraction and magnitude at most 2^52 - 1.
bool whole_float(double f, std::int64_t& out) {
    // The magnitude has to be checked before the cast below, because converting a double that does
    // not fit the integer type is undefined behaviour in C++.
    if (!std::isfinite(f) || std::fabs(f) > kMaxExactFloat) return false;
    if (std::trunc(f) != f) return false;
    out = static_cast<std::int64_t>(f);
    return true;
}

}  // namespace

// Accepts any spelling of a whole number that fits: 5, 5.0 and 5e0 all give 5, and -0, which the
// reader classifies as a double, gives 0. A fraction such as 1.5 fails. On failure only the error
// text is set; the caller adds the position.
bool int64_from_number(const Number& n, const Dialect& d, std::int64_t& out, std::string& error) {
    switch (n.kind) {
    case Number::Kind::u64:
        // Non-negative integers arrive unsigned, so 9223372036854775808 gets this far as a valid
        // u64 although it is one above INT64_MAX. It has an error text of its own, different from
        // the one for unsuitable doubles.
        if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(n.u);
            return true;
        }
        error = invalid_value(describe(n), d.int64_too_large);
        return false;
    case Number::Kind::i64:
        out = n.i;
        return true;
    case Number::Kind::f64:
        if (whole_float(n.f, out)) return true;
        error = invalid_value(describe(n), d.int64_expected);
        return false;
    }
    return false;
}

bool int64_from_string(std::string_view text, const Dialect& d, std::int64_t& out, std::string& error) {
    auto v = text::parse_exact_integer(text);
    // The parsed value is held against both 64-bit limits before it is narrowed. Text that does
    // not parse and text that is out of range share one message, which quotes the text as found.
    if (v && *v >= INT64_MIN && *v <= INT64_MAX) {
        out = static_cast<std::int64_t>(*v);
        return true;
    }
    error = invalid_value(describe_string(text), d.int64_expected);
    return false;
}

namespace {

// The limits of T are widened to int64 so that one set of comparisons serves both signed and
// unsigned targets. For uint32 the range is 0 to 4294967295, so 4294967296 fails in the u64 case
// and -1 in the i64 case.
template <class T>
bool small_from_number(const Number& n, std::string_view expected, T& out, std::string& error) {
    constexpr std::int64_t lo = std::numeric_limits<T>::min();
    constexpr std::int64_t hi = std::numeric_limits<T>::max();
    std::int64_t v = 0;
    bool ok = false;
    switch (n.kind) {
    case Number::Kind::u64:
        ok = n.u <= static_cast<std::uint64_t>(hi);
        // This cast may change a value above INT64_MAX, which does no harm: ok is already false
        // for it, and v is used only when ok is true.
        v = static_cast<std::int64_t>(n.u);
        break;
    case Number::Kind::i64:
        ok = n.i >= lo && n.i <= hi;
        v = n.i;
        break;
    case Number::Kind::f64:
        // The order of the tests matters: whole_float sets v only when it succeeds, so the range
        // tests must come after it.
        ok = whole_float(n.f, v) && v >= lo && v <= hi;
        break;
    }
    if (ok) {
        out = static_cast<T>(v);
        return true;
    }
    error = invalid_value(describe(n), expected);
    return false;
}

template <class T>
bool small_from_string(std::string_view text, std::string_view expected, T& out, std::string& error) {
    auto v = text::parse_exact_integer(text);
    if (v && *v >= std::numeric_limits<T>::min() && *v <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(*v);
        return true;
    }
    error = invalid_value(describe_string(text), expected);
    return false;
}

}  // namespace

bool int32_from_number(const Number& n, const Dialect& d, std::int32_t& out, std::string& error) {
    return small_from_number(n, d.int32_expected, out, error);
}
bool int32_from_string(std::string_view text, const Dialect& d, std::int32_t& out, std::string& error) {
    return small_from_string(text, d.int32_expected, out, error);
}
bool uint32_from_number(const Number& n, const Dialect& d, std::uint32_t& out, std::string& error) {
    return small_from_number(n, d.uint32_expected, out, error);
}
bool uint32_from_string(std::string_view text, const Dialect& d, std::uint32_t& out, std::string& error) {
    return small_from_string(text, d.uint32_expected, out, error);
}

namespace {
// Unlike the integer readers, this takes no doubles, not even whole ones: 1.0 is an invalid type,
// and so is -0, which the reader classifies as a double. An integer outside the 32-bit range is an
// invalid value instead, with a different text.
bool enum_number(const Number& n, std::string_view range_text, std::string_view float_text, std::int32_t& out,
                 std::string& error) {
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u <= static_cast<std::uint64_t>(INT32_MAX)) {
            out = static_cast<std::int32_t>(n.u);
            return true;
        }
        break;
    case Number::Kind::i64:
        // No upper test is needed, because the reader uses the i64 kind for negative integers and
        // gives non-negative ones as u64.
        if (n.i >= INT32_MIN) {
            out = static_cast<std::int32_t>(n.i);
            return true;
        }
        break;
    case Number::Kind::f64:
        error = invalid_type(describe(n), float_text);
        return false;
    }
    error = invalid_value(describe(n), range_text);
    return false;
}
}  // namespace

// The range is checked here, not membership: a number that no enum value carries is accepted as it
// is. The optional form below differs in its two error texts.
bool enum_from_number(const Number& n, const Dialect& d, std::int32_t& out, std::string& error) {
    return enum_number(n, d.enum_range, expect::kEnum, out, error);
}
bool optional_enum_from_number(const Number& n, const Dialect& d, std::int32_t& out, std::string& error) {
    return enum_number(n, d.optional_enum_range, expect::kOptionalEnum, out, error);
}

// --- value readers ---

namespace {

inline bool is_container(const Token& t) {
    return t.type == Token::Type::array || t.type == Token::Type::object;
}

// A value of the wrong type for a nullable (plain) reader.
bool fail_plain(Reader& r, const Token& t, std::string_view expected) {
    // A container is opened before the failure is reported, so the error points past the bracket.
    // The fail_peeked variant leaves the bracket unread, so its error points at the byte before
    // it. Swapping the two changes the reported column.
    if (is_container(t)) return r.fail_container_consumed(t, expected);
    return r.fail_here(invalid_type(describe(t), expected));
}

// A value of the wrong type for a reader that does not consume containers.
bool fail_peeked(Reader& r, const Token& t, std::string_view expected) {
    return r.fail_here(invalid_type(describe(t), expected));
}

// Reads one complete value of any shape with full checks (strings decoded,
// numbers parsed, separators strict, depth spent): the reading that building
// a parsed value does. Recursion is bounded by the depth budget.
bool read_any(Reader& r, Token& t) {
    // The outer token stays in t, so after a container has been read the caller still sees array
    // or object and can judge its type. A scalar string in t remains valid, because no further
    // string is read after it.
    if (!r.read_token(t)) return false;
    if (!is_container(t)) return true;
    const bool array = t.type == Token::Type::array;
    // The level is taken while the bracket is still unread, because a recursion error is reported
    // at the byte just looked at. Consuming the bracket first would shift that position.
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    bool ok = true;
    for (;;) {
        bool has = false;
        if (array) {
            // Two outcomes end the loop: ok false means a syntax error, while ok true with has
            // false means the closing bracket is next. That bracket is left for end_array or
            // end_object to consume.
            if (!(ok = r.next_element(first, has)) || !has) break;
        } else {
            std::string_view key;
            if (!(ok = r.next_key(first, has, key)) || !has) break;
            if (!(ok = r.colon())) break;
        }
        Token inner;
        if (!(ok = read_any(r, inner))) break;
    }
    if (ok) {
        ok = array ? r.end_array() : r.end_object();
    } else {
        r.close_after_error(array ? ']' : '}');
    }
    // The level is given back on success and on failure alike, so the budget is balanced for
    // whatever encloses this value.
    r.leave();
    if (!ok) r.fix_position();
    return ok;
}

}  // namespace

namespace {
// Stores a text in a string. A string that must grow is built at the text's
// exact size: growing in place would round a short string's room up to twice
// its inline capacity (and so waste heap in every record).
// Escaped texts at least this long are moved out of the reader's scratch
// buffer rather than copied (shorter ones keep the exact-size copy).
constexpr std::size_t kTakeScratch = 1 << 16;
// A text that fits reuses the string's present room, so the capacity can stay larger than the
// text.
inline void set_text(std::string& out, std::string_view s) {
    if (s.size() > out.capacity()) {
        out = std::string(s);
    } else {
        out.assign(s);
    }
}
}  // namespace

// A leading quote is handled without building a Token, since strings are what this reader mostly
// expects to keep. Null gives an empty string, so a plain field cannot tell null from "".
bool read_string(Reader& r, std::string& out) {
    if (r.peek() == '"') {
        r.bump();
        std::string_view s;
        if (!r.read_string_body(s)) return false;
        // The length test comes first, so the scratch buffer is given away only for texts of 65536
        // bytes or more. A 70000-byte text with escapes is moved; one without escapes points into
        // the body, take_scratch declines it, and set_text copies it.
        if (s.size() < kTakeScratch || !r.take_scratch(s, out)) set_text(out, s);
        return true;
    }
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::string) {
        set_text(out, t.string);
        return true;
    }
    if (t.type == Token::Type::null) {
        out.clear();
        return true;
    }
    return fail_plain(r, t, expect::kStringOrNull);
}

bool read_optional_string(Reader& r, std::optional<std::string>& out) {
    if (r.peek() == '"') {
        r.bump();
        std::string_view s;
        if (!r.read_string_body(s)) return false;
        // The first emplace makes an empty string for take_scratch to move into. If the text is
        // short or lies in the body, the second emplace builds the value from the view instead.
        if (s.size() < kTakeScratch || !r.take_scratch(s, out.emplace())) out.emplace(s);
        return true;
    }
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::string) {
        out.emplace(t.string);
        return true;
    }
    if (t.type == Token::Type::null) {
        out.reset();
        return true;
    }
    // The optional form fails without opening a container, so for an array or object the error
    // points before the bracket, whereas read_string reports it after the bracket.
    return fail_peeked(r, t, expect::kString);
}

bool read_bool(Reader& r, bool& out) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::boolean) {
        out = t.boolean;
        return true;
    }
    if (t.type == Token::Type::null) {
        // Null means false for a plain field; the optional reader below clears the value instead,
        // which keeps null and false apart.
        out = false;
        return true;
    }
    return fail_plain(r, t, expect::kBoolOrNull);
}

bool read_optional_bool(Reader& r, std::optional<bool>& out) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::boolean) {
        out = t.boolean;
        return true;
    }
    if (t.type == Token::Type::null) {
        out.reset();
        return true;
    }
    return fail_peeked(r, t, expect::kBool);
}

namespace {

// The integer kinds, read alike: each one's expectation text in the dialect
// and its conversions from a number and from a string.
template <class T>
struct IntegerKind;
// The expectation is a pointer to a member of Dialect, not a text, so read_integer resolves it
// against the dialect it is given at run time. The general template has no definition, so using a
// type without a specialisation fails to compile.
template <>
struct IntegerKind<std::int64_t> {
    static constexpr std::string_view Dialect::*expected = &Dialect::int64_expected;
    static constexpr auto from_number = &int64_from_number;
    static constexpr auto from_string = &int64_from_string;
};
template <>
struct IntegerKind<std::int32_t> {
    static constexpr std::string_view Dialect::*expected = &Dialect::int32_expected;
    static constexpr auto from_number = &int32_from_number;
    static constexpr auto from_string = &int32_from_string;
};
template <>
struct IntegerKind<std::uint32_t> {
    static constexpr std::string_view Dialect::*expected = &Dialect::uint32_expected;
    static constexpr auto from_number = &uint32_from_number;
    static constexpr auto from_string = &uint32_from_string;
};

// An integer: null gives 0; a number or a string is converted by its kind.
template <class T>
bool read_integer(Reader& r, const Dialect& d, T& out) {
    using Kind = IntegerKind<T>;
    // Number and string tokens are wholly consumed by read_token, so a conversion error below
    // points at the last digit or at the closing quote. The conversions write to out only on
    // success.
    Token t;
    if (!r.read_token(t)) return false;
    std::string error;
    switch (t.type) {
    case Token::Type::null:
        out = 0;
        return true;
    case Token::Type::number:
        if (Kind::from_number(t.number, d, out, error)) return true;
        return r.fail_here(error);
    case Token::Type::string:
        if (Kind::from_string(t.string, d, out, error)) return true;
        return r.fail_here(error);
    default:
        // Booleans, arrays and objects end up here; fail_plain sorts out which of them must have
        // their bracket consumed.
        return fail_plain(r, t, d.*Kind::expected);
    }
}

// An optional value: null clears it, anything else is read by `read`.
template <class T, class ReadFn>
bool read_optional_with(Reader& r, std::optional<T>& out, ReadFn read) {
    // One byte is enough to decide, because null is the only JSON value that begins with n.
    // Anything else beginning with n makes read_token fail, so success here means null.
    if (r.peek() == 'n') {
        Token t;
        if (!r.read_token(t)) return false;
        out.reset();
        return true;
    }
    // The value is read into a local first, so a failed read leaves the optional as it was.
    T v{};
    if (!read(v)) return false;
    out = v;
    return true;
}

template <class T>
bool read_optional_integer(Reader& r, const Dialect& d, std::optional<T>& out) {
    return read_optional_with(r, out, [&](T& v) { return read_integer(r, d, v); });
}

// An integer field of kind T, plain or optional, at `storage`.
template <class T>
bool read_integer_field(Reader& r, const Dialect& d, void* storage, bool optional) {
    // The storage pointer carries no type, so the flag must agree with what really lies there:
    // std::optional<T> when it is set, a bare T when it is not. A mismatch would be undefined
    // behaviour.
    if (optional) return read_optional_integer(r, d, *static_cast<std::optional<T>*>(storage));
    return read_integer(r, d, *static_cast<T*>(storage));
}

}  // namespace

bool read_int64(Reader& r, const Dialect& d, std::int64_t& out) { return read_integer(r, d, out); }

// Null gives 0, a string must be a name known to the table, and a number is checked for the 32-bit
// range only. An unlisted number is therefore kept, while an unlisted name fails.
bool read_enum(Reader& r, const Dialect& d, const EnumDesc& e, std::int32_t& number) {
    Token t;
    if (!r.read_token(t)) return false;
    std::string error;
    switch (t.type) {
    case Token::Type::null:
        number = 0;
        return true;
    case Token::Type::string:
        if (const EnumValue* v = e.by_name(t.string)) {
            number = v->number;
            return true;
        }
        return r.fail_here(invalid_value(describe_string(t.string), expect::kKnownEnumName));
    case Token::Type::number:
        if (enum_from_number(t.number, d, number, error)) return true;
        return r.fail_here(error);
    default:
        return fail_plain(r, t, expect::kEnum);
    }
}

bool read_optional_enum(Reader& r, const Dialect& d, const EnumDesc& e, std::optional<std::int32_t>& number) {
    // The whole value is read first, whatever its shape; then it is judged.
    // The errors of the judgement carry no position of their own.
    Token t;
    // Since the value is read to its end before its type is judged, a syntax error inside it wins
    // over the type error: [1,] reports the trailing comma rather than the unexpected sequence.
    if (!read_any(r, t)) return false;
    std::int32_t v = 0;
    std::string error;
    switch (t.type) {
    case Token::Type::null:
        number.reset();
        return true;
    case Token::Type::string:
        if (const EnumValue* found = e.by_name(t.string)) {
            number = found->number;
            return true;
        }
        error = "unknown variant `";
        error += t.string;
        error += "`, there are no variants";
        // With no position set, the error is placed by the enclosing record after its closing
        // check. For {"e":"X"} with an unknown name it lands on the final brace, whereas read_enum
        // would report the closing quote of "X".
        return r.fail_unpositioned(std::move(error));
    case Token::Type::number:
        if (optional_enum_from_number(t.number, d, v, error)) {
            number = v;
            return true;
        }
        return r.fail_unpositioned(std::move(error));
    default:
        return r.fail_unpositioned(invalid_type(describe(t), expect::kOptionalEnum));
    }
}

namespace {
inline void trim_capacity(std::vector<std::string>& v) {
    // Gives memory back when more than a fifth of the capacity is unused. With capacity 8, a size
    // of 5 leaves 3 spare, above 8 / 5 = 1, and is trimmed; a size of 7 leaves 1 and is kept.
    if (v.capacity() - v.size() > v.capacity() / 5) v.shrink_to_fit();
}
}  // namespace

// Null empties the list, but a null element is an error, as is any other element that is not a
// string. The old contents are dropped once the array has been entered, and elements read before a
// failure stay in the vector.
bool read_string_list(Reader& r, std::vector<std::string>& out) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::null) {
        out.clear();
        return true;
    }
    if (t.type != Token::Type::array) return fail_peeked(r, t, expect::kSequence);
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    bool ok = true;
    for (;;) {
        bool has = false;
        if (!(ok = r.next_element(first, has)) || !has) break;
        Token e;
        if (!(ok = r.read_token(e))) break;
        if (e.type != Token::Type::string) {
            ok = fail_peeked(r, e, expect::kString);
            break;
        }
        // The element must be copied now, because a string with escapes lies in the scratch
        // buffer, which the next string read overwrites.
        out.emplace_back(e.string);
    }
    if (ok) {
        ok = r.end_array();
        if (ok) trim_capacity(out);
    } else {
        r.close_after_error(']');
    }
    r.leave();
    if (!ok) r.fix_position();
    return ok;
}

// Null sets present to false and leaves seconds and nanos untouched, so callers must look at
// present first. The two numbers are written together, after the whole text has parsed.
bool read_optional_timestamp(Reader& r, bool& present, std::int64_t& seconds, std::int32_t& nanos) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::null) {
        present = false;
        return true;
    }
    if (t.type != Token::Type::string) return r.fail_here(invalid_type(describe(t), expect::kString));
    auto ts = text::parse_rfc3339(t.string);
    if (!ts) {
        std::string m = "invalid RFC 3339 timestamp: ";
        m += t.string;
        return r.fail_here(m);
    }
    present = true;
    seconds = ts->seconds;
    nanos = ts->nanos;
    return true;
}

namespace {

// Base64 as protobuf's JSON form reads it: the standard or the URL-safe
// alphabet, with or without "=" padding.
std::optional<std::string> decode_base64(std::string_view text) {
    // The text is tried as it stands first; only if that fails is a normalised copy made. For
    // example, -_8 becomes +/8, is padded to +/8= and decodes to the bytes FB FF.
    if (auto v = text::base64_decode(text)) return v;
    std::string norm(text);
    for (char& c : norm) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // A length of 4k + 1 leaves a single character, which carries 6 bits and cannot complete a
    // byte, so no amount of padding would make it valid.
    if (norm.size() % 4 == 1) return std::nullopt;
    while (norm.size() % 4 != 0) norm += '=';
    return text::base64_decode(norm);
}

bool bytes_from(Reader& r, std::string_view text, std::string& out) {
    auto v = decode_base64(text);
    if (!v) return r.fail_here(invalid_value(describe_string(text), expect::kBase64));
    // The destination is overwritten only after decoding has succeeded; a failure is reported at
    // the closing quote of the string.
    out = std::move(*v);
    return true;
}

}  // namespace

bool read_bytes(Reader& r, std::string& out) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::string) return bytes_from(r, t.string, out);
    if (t.type == Token::Type::null) {
        out.clear();
        return true;
    }
    return fail_plain(r, t, expect::kStringOrNull);
}

bool read_optional_bytes(Reader& r, std::optional<std::string>& out) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::string) return bytes_from(r, t.string, out.emplace());
    if (t.type == Token::Type::null) {
        out.reset();
        return true;
    }
    return fail_peeked(r, t, expect::kString);
}

namespace {

// Entries of the string map being read; reused by every map a thread reads
// (maps do not nest), so that reading one costs no allocation besides the
// map's own and its strings'.
std::vector<MapEntry>& map_entry_buffer() {
    thread_local std::vector<MapEntry> buffer;
    return buffer;
}

// Entries are gathered in the thread's buffer and handed to the map in one call after the closing
// brace has been accepted. A failure halfway therefore leaves the map's storage as it was.
// Repeated keys are not detected here: put receives the entries in the order they were read.
bool read_string_map(Reader& r, const FieldOps& ops, void* storage) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::null) {
        ops.clear(storage);
        return true;
    }
    if (t.type != Token::Type::object) return fail_peeked(r, t, expect::kMap);
    if (!r.enter()) return false;
    r.bump();
    std::vector<MapEntry>& entries = map_entry_buffer();
    entries.clear();
    bool first = true;
    bool ok = true;
    for (;;) {
        bool has = false;
        std::string_view k;
        if (!(ok = r.next_key(first, has, k)) || !has) break;
        // This reference holds until the next emplace_back, which may move the buffer; it is used
        // only within this round of the loop.
        MapEntry& e = entries.emplace_back();
        set_text(e.first, k);  // the value's text may reuse the scratch buffer
        if (!(ok = r.colon())) break;
        Token v;
        if (!(ok = r.read_token(v))) break;
        if (v.type != Token::Type::string) {
            ok = fail_peeked(r, v, expect::kString);
            break;
        }
        set_text(e.second, v.string);
    }
    if (ok) {
        ok = r.end_object();
    } else {
        r.close_after_error('}');
    }
    // The entries have to be handed over before the buffer is cleared on the next line, since put
    // gets a bare pointer and a count.
    if (ok) ops.put(storage, entries.data(), entries.size());
    entries.clear();
    // Runs after the clear, so it asks for the whole block to be released. One very large map thus
    // need not keep its memory held for the rest of the thread's life.
    if (entries.capacity() > 1024) entries.shrink_to_fit();
    r.leave();
    if (!ok) r.fix_position();
    return ok;
}

bool unsupported(Reader& r, const FieldDesc& f);

// A map held as its entry messages (string keys): an object whose member
// values are read by the entry's value row; of repeated keys the last value
// stays, at the place of the first.
bool read_entry_map(Reader& r, const FieldDesc& f, void* storage) {
    // The entry's rows are found by place, not by name: row 0 must be the key and row 1 the value.
    // The caller must have checked that f.message is set.
    const RecordDesc& entry = *f.message;
    const common::model::MessageOps& ops = *entry.ops;
    const FieldDesc& key_row = entry.fields[0];
    const FieldDesc& value_row = entry.fields[1];
    // The key type is checked before anything is read, so an unsupported map fails with no input
    // consumed and its old contents kept.
    if (key_row.type != common::model::FieldType::String) return unsupported(r, f);
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::null) {
        ops.list_clear(storage);
        return true;
    }
    if (t.type != Token::Type::object) return fail_peeked(r, t, expect::kMap);
    if (!r.enter()) return false;
    r.bump();
    ops.list_clear(storage);
    bool first = true;
    bool ok = true;
    for (;;) {
        bool has = false;
        std::string_view k;
        if (!(ok = r.next_key(first, has, k)) || !has) break;
        // The entry joins the list before its value is read, so a failed value leaves a partly
        // filled entry behind. The pointer is used only until the next append.
        void* e = ops.list_append(storage);
        // The key is copied before the value is read because reading a string value may overwrite
        // the scratch buffer that the key view points into.
        set_text(*static_cast<std::string*>(common::model::field_ptr(e, key_row)), k);
        if (!(ok = r.colon())) break;
        if (!(ok = read_field(r, value_row, entry, common::model::field_ptr(e, value_row)))) break;
    }
    if (ok) {
        ok = r.end_object();
        // Duplicates are settled once, over the finished list. For {"a":1,"b":2,"a":3} three
        // entries are appended, and afterwards a holds 3 in first place, followed by b with 2.
        if (ok && ops.dedupe_entries) ops.dedupe_entries(storage);
    } else {
        r.close_after_error('}');
    }
    r.leave();
    if (!ok) r.fix_position();
    return ok;
}

bool read_message_list(Reader& r, const FieldDesc& f, void* storage) {
    Token t;
    if (!r.read_token(t)) return false;
    if (t.type == Token::Type::null) {
        f.ops->clear(storage);
        return true;
    }
    if (t.type != Token::Type::array) return fail_peeked(r, t, expect::kSequence);
    if (!r.enter()) return false;
    r.bump();
    f.ops->clear(storage);
    // The append, plan and finish operations share this pointer. It starts null and may be set by
    // append; at the end it goes to finish on success or to abandon on failure, so every exit from
    // the loop must pass through that step.
    void* spill = nullptr;
    bool first = true;
    bool ok = true;
    // A list still going after `planned` elements gets its length estimated
    // from the bytes per element so far and the bytes left.
    const std::size_t list_start = r.offset();
    std::size_t count = 0;
    // Lists of up to 16 elements finish without any estimate being made.
    std::size_t planned = 16;
    for (;;) {
        bool has = false;
        if (!(ok = r.next_element(first, has)) || !has) break;
        // Runs when one more element is known to follow. With 16 elements in 1600 bytes and 3200
        // bytes left, per_element is 101, more is 32 and planned becomes 16 + 32 + 1 = 49. The
        // added ones prevent a division by zero and keep planned above count, so another estimate
        // comes only if the list outgrows this one.
        if (count == planned && f.ops->plan) {
            const std::size_t used = r.offset() - list_start;
            // This counts to the end of the body, not of the list, so the estimate runs high when
            // other data follows the list.
            const std::size_t left = r.body().size() - r.offset();
            const std::size_t per_element = used / count + 1;
            const std::size_t more = left / per_element + 1;
            planned = count + more + more / 32;
            f.ops->plan(storage, spill, planned, left);
        }
        ++count;
        void* element = f.ops->append(storage, &spill);
        // Elements go straight to read_record without a null check, so null fails for an ordinary
        // message, while a Value element takes it as its content.
        if (!(ok = read_record(r, *f.message, element))) break;
    }
    if (ok) {
        ok = r.end_array();
    } else {
        r.close_after_error(']');
    }
    if (ok) {
        if (f.ops->finish) f.ops->finish(storage, spill);
    } else if (spill) {
        f.ops->abandon(spill);
    }
    r.leave();
    if (!ok) r.fix_position();
    return ok;
}

// Consumes a `null` when one comes next; true when it did.
bool take_null(Reader& r, bool& was_null) {
    // The return value says whether reading went well, not whether a null was found: it is true as
    // well when some other value comes next. Callers must look at was_null for the answer.
    was_null = false;
    if (r.peek() != 'n') return true;
    Token t;
    if (!r.read_token(t)) return false;
    was_null = true;
    return true;
}

using common::model::Cardinality;
using common::model::FieldType;
using common::model::Presence;

// Storage is cleared according to its real type: string lists and ordinary scalars are handled
// directly, while enums, messages, oneof members and other containers go through the row's own
// clear operation. A row without that operation is left unchanged.
void clear_field(const FieldDesc& f, void* s) {
    if (f.card == Cardinality::Repeated && f.type == FieldType::String) {
        static_cast<std::vector<std::string>*>(s)->clear();
        return;
    }
    if (f.card == Cardinality::Singular && f.presence != Presence::Member && f.type != FieldType::Enum &&
        f.type != FieldType::Message) {
        const bool optional = f.presence == Presence::Explicit;
        common::model::with_scalar(f.type, [&](auto type) {
            using T = typename decltype(type)::type;
            if (optional) {
                static_cast<std::optional<T>*>(s)->reset();
            } else {
                *static_cast<T*>(s) = T{};
            }
        });
        return;
    }
    if (f.ops && f.ops->clear) f.ops->clear(s);
}

bool unsupported(Reader& r, const FieldDesc& f) {
    std::string m = "unsupported field `";
    m += f.name;
    m += '`';
    return r.fail_unpositioned(std::move(m));
}

}  // namespace

// The order of the tests matters: cardinality first, then oneof membership, then the scalar type,
// because type alone does not tell how the storage is laid out. The pointer must address storage
// of exactly the kind the row describes, as it is cast unchecked.
bool read_field(Reader& r, const FieldDesc& f, const RecordDesc& rec, void* s) {
    const Dialect& d = *rec.dialect;
    if (f.card == Cardinality::Map) {
        if (f.message != nullptr) return read_entry_map(r, f, s);  // held as entry messages
        if (f.ops == nullptr || f.ops->put == nullptr) return unsupported(r, f);
        return read_string_map(r, *f.ops, s);
    }
    if (f.card == Cardinality::Repeated) {
        if (f.type == FieldType::Message) return read_message_list(r, f, s);
        if (f.type == FieldType::String) return read_string_list(r, *static_cast<std::vector<std::string>*>(s));
        return unsupported(r, f);
    }
    if (f.presence == Presence::Member) {
        // The member is made current before its content is read, so a failed read leaves it
        // selected. Null gets no special treatment here; read_oneof_entries has already removed it
        // where it means unset.
        if (f.type == FieldType::Message) return read_record(r, *f.message, f.ops->emplace(s));
        if (f.type != FieldType::String) return unsupported(r, f);  // members are messages or strings
        Token t;
        if (!r.read_token(t)) return false;
        if (t.type != Token::Type::string) return fail_peeked(r, t, expect::kString);
        // The member is selected only after the token has proved to be a string, so a value of the
        // wrong type does not switch the oneof.
        set_text(*static_cast<std::string*>(f.ops->emplace(s)), t.string);
        return true;
    }
    const bool optional = f.presence == Presence::Explicit;
    switch (f.type) {
    case FieldType::String:
        if (optional) return read_optional_string(r, *static_cast<std::optional<std::string>*>(s));
        return read_string(r, *static_cast<std::string*>(s));
    case FieldType::Bytes:
        if (optional) return read_optional_bytes(r, *static_cast<std::optional<std::string>*>(s));
        return read_bytes(r, *static_cast<std::string*>(s));
    case FieldType::Bool:
        if (optional) return read_optional_bool(r, *static_cast<std::optional<bool>*>(s));
        return read_bool(r, *static_cast<bool*>(s));
    case FieldType::Int32:
    case FieldType::SInt32:
    case FieldType::SFixed32:
        // The signed 32-bit types differ in their binary encoding but share one C++ type and one
        // JSON form, so one reader serves them all. The 64-bit and unsigned groups below work
        // alike.
        return read_integer_field<std::int32_t>(r, d, s, optional);
    case FieldType::Int64:
    case FieldType::SInt64:
    case FieldType::SFixed64:
        return read_integer_field<std::int64_t>(r, d, s, optional);
    case FieldType::UInt32:
    case FieldType::Fixed32:
        return read_integer_field<std::uint32_t>(r, d, s, optional);
    case FieldType::Enum: {
        if (optional) {
            std::optional<std::int32_t> n;
            // The number goes through a local because enum storage is written by the row's
            // operations, not through a cast. A failed read returns before the storage is touched.
            if (!read_optional_enum(r, d, *f.enumeration, n)) return false;
            if (n) {
                f.ops->set_enum(s, *n);
            } else {
                f.ops->clear(s);
            }
            return true;
        }
        std::int32_t n = 0;
        if (!read_enum(r, d, *f.enumeration, n)) return false;
        f.ops->set_enum(s, n);
        return true;
    }
    case FieldType::Message: {
        // A Value takes null as its own content; any other message is unset by it.
        if (f.message->json_form == common::model::JsonForm::Value) return read_record(r, *f.message, f.ops->emplace(s));
        bool was_null = false;
        // The null check must come before emplace, otherwise a null field would be left holding an
        // empty message instead of being unset.
        if (!take_null(r, was_null)) return false;
        if (was_null) {
            f.ops->clear(s);
            return true;
        }
        return read_record(r, *f.message, f.ops->emplace(s));
    }
    default: return unsupported(r, f);
    }
}

// --- records ---

namespace {
inline bool key_is(std::string_view k, const char* key, std::size_t n) {
    // The test for zero keeps an empty JSON key from matching a row whose second spelling is
    // empty. The sizes must agree before same_bytes runs, because it reads n bytes from both
    // sides.
    return k.size() == n && n != 0 && same_bytes(k.data(), key, n);
}
}  // namespace

namespace {

inline bool key_matches(const FieldDesc& f, const Dialect& d, std::string_view key) {
    const std::string_view first = first_key(f, d);
    return (first.size() == key.size() && same_bytes(first.data(), key.data(), key.size())) ||
           key_is(other_key(f, d), key.data(), key.size());
}

}  // namespace

// Returns the row's index, or field_count when no row has the key, so callers must compare the
// result before indexing the table.
std::size_t field_for_key(const RecordDesc& desc, std::string_view key) {
    const Dialect& d = *desc.dialect;
    for (std::size_t i = 0; i < desc.field_count; ++i)
        if (key_matches(desc.fields[i], d, key)) return i;
    return desc.field_count;
}

namespace {

// Keys usually arrive in declaration order, perhaps with some fields left
// out: search from the field after the last one matched, then wrap around.
inline std::size_t lookup(const RecordDesc& desc, std::string_view key, std::size_t hint) {
    const std::size_t n = desc.field_count;
    const Dialect& d = *desc.dialect;
    // The hint is only a starting point: whatever its value, every row is tried once. With rows a,
    // b, c, d and a hint of 2, the order is c, d, a, b.
    if (hint > n) hint = n;
    for (std::size_t i = hint; i < n; ++i)
        if (key_matches(desc.fields[i], d, key)) return i;
    for (std::size_t i = 0; i < hint; ++i)
        if (key_matches(desc.fields[i], d, key)) return i;
    return n;
}

// Which fields (or oneof groups) were seen in one object; no allocation for
// records of up to 256 fields.
struct SeenSet {
    static constexpr std::size_t kInline = 256;
    std::uint64_t bits[kInline / 64] = {};
    std::vector<bool> more;
    // Returns whether the index was already marked, and marks it. Index 70 is bit 6 of word 1;
    // index 300 is beyond the inline words and becomes place 44 of the vector, which grows to 45
    // entries.
    bool test_and_set(std::size_t i) {
        if (i >= kInline) {
            if (more.size() <= i - kInline) more.resize(i - kInline + 1);
            bool was = more[i - kInline];
            more[i - kInline] = true;
            return was;
        }
        std::uint64_t mask = std::uint64_t{1} << (i % 64);
        bool was = bits[i / 64] & mask;
        bits[i / 64] |= mask;
        return was;
    }
};

std::string duplicate_message(const RecordDesc& desc, const FieldDesc& f) {
    std::string m = "duplicate field `";
    // The name quoted is chosen by the dialect, not taken from the input, so it may differ from
    // the spelling that was repeated.
    m += desc.dialect->duplicate_names_first_key ? first_key(f, *desc.dialect) : f.name;
    m += '`';
    return m;
}

// Reads entries up to the closing brace and leaves the brace for read_record to consume. Fields
// whose keys do not appear are not touched, so the record keeps whatever values it had.
bool read_object_entries(Reader& r, const RecordDesc& desc, void* record) {
    const Dialect& d = *desc.dialect;
    SeenSet seen;
    bool first = true;
    std::size_t hint = 0;
    for (;;) {
        bool has = false;
        std::string_view key;
        std::string_view hint_key, hint_alt;
        if (hint < desc.field_count) {
            const FieldDesc& next = desc.fields[hint];
            hint_key = first_key(next, d);
            hint_alt = other_key(next, d);
            if (!r.next_key_hinted(first, has, key, hint_key, hint_alt)) return false;
        } else if (!r.next_key(first, has, key)) {
            return false;
        }
        if (!has) return true;
        // A key that matched the hint is the hinted table key itself (a key
        // read from the body never points into the table).
        std::size_t i = hint < desc.field_count && (key.data() == hint_key.data() || key.data() == hint_alt.data())
                            ? hint
                            : lookup(desc, key, hint);
        // An unknown key is skipped with its value and leaves the hint alone, so the next key is
        // still compared first with the row that was expected here.
        if (i == desc.field_count) {
            if (!r.colon()) return false;
            if (!r.skip_value(desc.dialect->skipped_values_use_depth)) return false;
            continue;
        }
        const FieldDesc& f = desc.fields[i];
        // Rows are marked, not key texts, so the two spellings of one field count as a duplicate.
        // The test runs before the colon is read, which lets fail_here point at the end of the
        // repeated key; otherwise read_record positions the error after its closing check.
        if (seen.test_and_set(i)) {
            return d.duplicate_at_key_end ? r.fail_here(duplicate_message(desc, f))
                                          : r.fail_unpositioned(duplicate_message(desc, f));
        }
        // After the last row this equals field_count, and the next round then reads its key
        // without a hint.
        hint = i + 1;
        if (!r.colon()) return false;
        if (!read_field(r, f, desc, static_cast<char*>(record) + f.offset)) return false;
    }
}

// Differs from read_object_entries in its rules: a repeated plain field is allowed and the last
// value wins, a null oneof member is ignored, and two set members of one group are an error. Keys
// are looked up from the first row each time.
bool read_oneof_entries(Reader& r, const RecordDesc& desc, void* record) {
    SeenSet seen;
    SeenSet groups;
    bool first = true;
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(first, has, key)) return false;
        if (!has) return true;
        std::size_t i = field_for_key(desc, key);
        if (!r.colon()) return false;
        if (i == desc.field_count) {
            if (!r.skip_value(desc.dialect->skipped_values_use_depth)) return false;
            continue;
        }
        const FieldDesc& f = desc.fields[i];
        void* storage = static_cast<char*>(record) + f.offset;
        if (f.oneof >= 0) {
            bool was_null = false;
            const bool takes_null = f.type == FieldType::Message && f.message->json_form == common::model::JsonForm::Value;
            if (!takes_null && !take_null(r, was_null)) return false;
            // A null member is passed over before its group is marked, so {"a":null,"b":"x"} sets
            // b without conflict when both belong to one group.
            if (was_null) continue;
            if (!read_field(r, f, desc, storage)) return false;
            // The group is tested after the value has been read, so a malformed second member
            // reports its own error first. Repeating the same member also counts as a conflict,
            // because the group is marked rather than the field.
            if (groups.test_and_set(static_cast<std::size_t>(f.oneof))) {
                std::string m = "multiple oneof fields set for '";
                m += desc.oneofs[f.oneof].name;
                m += '\'';
                return r.fail_unpositioned(std::move(m));
            }
            continue;
        }
        // A later entry for a plain field replaces the earlier value.
        if (seen.test_and_set(i)) clear_field(f, storage);
        if (!read_field(r, f, desc, storage)) return false;
    }
}

// Elements fill the rows in table order. A shorter array leaves the remaining fields as they were;
// after the last row reading stops, and any extra element is refused by end_array in read_record.
bool read_positional(Reader& r, const RecordDesc& desc, void* record) {
    bool first = true;
    for (std::size_t i = 0; i < desc.field_count; ++i) {
        bool has = false;
        if (!r.next_element(first, has)) return false;
        if (!has) return true;
        const FieldDesc& f = desc.fields[i];
        if (!read_field(r, f, desc, static_cast<char*>(record) + f.offset)) return false;
    }
    return true;
}

// --- the well-known messages of a JSON form of their own (fields by
// number, as common/model/table.hpp lists them) ---

// A Timestamp: an RFC 3339 string.
bool read_timestamp_record(Reader& r, const RecordDesc& desc, void* record) {
    // Null has to be caught here because read_optional_timestamp would accept it as an absent
    // value. A plain message field handles null earlier, but an element of a list arrives here
    // directly.
    if (r.peek() == 'n') {
        Token t;
        if (!r.read_token(t)) return false;
        return r.fail_here(invalid_type(describe(t), expect::kString));
    }
    bool present = false;
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    if (!read_optional_timestamp(r, present, seconds, nanos)) return false;
    if (const FieldDesc* f = desc.field_by_number(1)) *static_cast<std::int64_t*>(common::model::field_ptr(record, *f)) = seconds;
    if (const FieldDesc* f = desc.field_by_number(2)) *static_cast<std::int32_t*>(common::model::field_ptr(record, *f)) = nanos;
    return true;
}

// The member `number` of a Value made its kind (a fresh value); its storage.
void* value_member(const RecordDesc& desc, void* record, std::uint32_t number) {
    // The row is used without a null check, so the table must list the requested number. The
    // returned pointer is untyped and must be cast to the type of that member.
    const FieldDesc* f = desc.field_by_number(number);
    return f->ops->emplace(common::model::field_ptr(record, *f));
}

// A Value: any JSON value, held as it is (numbers as doubles, arrays as a
// ListValue, objects as a Struct, null as the null kind).
bool read_value_record(Reader& r, const RecordDesc& desc, void* record) {
    const int c = r.peek();
    if (c == '{' || c == '[') {
        // Numbers 5 and 6 are the struct and list members of the protobuf Value. The bracket has
        // only been looked at, so the nested read_record call still finds it.
        const FieldDesc* f = desc.field_by_number(c == '{' ? 5 : 6);
        return read_record(r, *f->message, value_member(desc, record, f->number));
    }
    Token t;
    if (!r.read_token(t)) return false;
    switch (t.type) {
    case Token::Type::null:
        static_cast<common::model::OpenEnumStorage*>(value_member(desc, record, 1))->number = 0;
        return true;
    case Token::Type::number: {
        // Integers become doubles, which are exact only up to 2^53: 9007199254740993 is stored as
        // 9007199254740992.
        double v = t.number.kind == Number::Kind::u64   ? static_cast<double>(t.number.u)
                   : t.number.kind == Number::Kind::i64 ? static_cast<double>(t.number.i)
                                                        : t.number.f;
        *static_cast<double*>(value_member(desc, record, 2)) = v;
        return true;
    }
    case Token::Type::string:
        set_text(*static_cast<std::string*>(value_member(desc, record, 3)), t.string);
        return true;
    case Token::Type::boolean:
        *static_cast<bool*>(value_member(desc, record, 4)) = t.boolean;
        return true;
    default: return false;  // containers are handled above
    }
}

// A Struct (an object of Values) or a ListValue (an array of Values).
bool read_collection_record(Reader& r, const RecordDesc& desc, void* record, bool object) {
    const int c = r.peek();
    // Null must be refused here, because the map and list readers called below would take it as an
    // empty collection. The token is read before the type error is made, so malformed input
    // reports its syntax error instead.
    if (c != (object ? '{' : '[')) {
        if (c == -1) return r.fail_peek(msg::kEofValue);
        Token t;
        if (!r.read_token(t)) return false;
        return fail_peeked(r, t, object ? expect::kMap : expect::kSequence);
    }
    // Field 1 holds the entries of a Struct or the elements of a ListValue, and its row's
    // cardinality makes read_field choose the right reader. That reader takes the nesting level,
    // so none is taken here.
    const FieldDesc& f = *desc.field_by_number(1);
    return read_field(r, f, desc, common::model::field_ptr(record, f));
}

bool read_well_known(Reader& r, const RecordDesc& desc, void* record) {
    using common::model::JsonForm;
    switch (desc.json_form) {
    case JsonForm::Timestamp: return read_timestamp_record(r, desc, record);
    case JsonForm::Value: return read_value_record(r, desc, record);
    case JsonForm::Struct: return read_collection_record(r, desc, record, true);
    case JsonForm::ListValue: return read_collection_record(r, desc, record, false);
    case JsonForm::Object: break;
    }
    return false;
}

std::string record_expectation(const RecordDesc& desc) {
    std::string e = "struct ";
    // Completes messages such as "invalid type: null, expected struct Foo" for a record named Foo.
    e += desc.name;
    return e;
}

}  // namespace

// Does not reset the record first: fields missing from the input keep their present values, so a
// caller that wants defaults must pass a fresh record. After a failure the fields read so far
// remain set.
bool read_record(Reader& r, const RecordDesc& desc, void* record) {
    if (desc.json_form != common::model::JsonForm::Object) return read_well_known(r, desc, record);
    int c = r.peek();
    if (c == -1) return r.fail_peek(msg::kEofValue);
    const bool object = c == '{';
    // An array is taken as a list of field values only for records outside oneof mode; in oneof
    // mode it fails as an invalid type like any scalar.
    const bool positional = c == '[' && !oneof_mode(desc);
    if (!object && !positional) {
        Token t;
        if (!r.read_token(t)) return false;
        return r.fail_here(invalid_type(describe(t), record_expectation(desc)));
    }
    if (!r.enter()) return false;
    r.bump();
    bool ok;
    if (object) {
        ok = !oneof_mode(desc) ? read_object_entries(r, desc, record) : read_oneof_entries(r, desc, record);
        if (ok) {
            // The entry loop has stopped in front of the brace, and this call consumes it. On
            // failure close_after_error may consume it too, but leaves the stored error as it is.
            ok = r.end_object();
        } else {
            r.close_after_error('}');
        }
    } else {
        ok = read_positional(r, desc, record);
        if (ok) {
            ok = r.end_array();
        } else {
            r.close_after_error(']');
        }
    }
    r.leave();
    // Must follow the closing check, since that can move the last consumed byte. Nested records do
    // this first, so an unpositioned error gets its place from the innermost container that
    // failed, and outer levels do not move it.
    if (!ok) r.fix_position();
    return ok;
}

}  // namespace common::json
