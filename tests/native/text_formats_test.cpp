// Number, base64, timestamp and UTF-8 texts as the families print and read them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text/base64.hpp"
#include "common/text/decimal.hpp"
#include "common/text/float.hpp"
#include "common/text/rfc3339.hpp"
#include "common/text/utf8.hpp"

using namespace common::text;

// Plain decimal notation holds from 0.00001 up to just below 1e16, where a whole number still gets
// ".0"; outside that range the text switches to an exponent, signed even when positive ("1e+16").
// Results are compared as text because 0 and -0.0 are equal as doubles and would hide a lost sign.
TEST(TextFloat, JsonAndErrorForm) {
    const std::pair<double, const char*> cases[] = {
        {3, "3.0"},
        {100, "100.0"},
        {0.5, "0.5"},
        {0.001, "0.001"},
        {1.5, "1.5"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {4503599627370496.0, "4503599627370496.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-123.25, "-123.25"},
        {5e-324, "5e-324"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(format_json_float(v), text) << v;
}

// Differs from the JSON form at three points: 0.00001 is already "1e-5", a positive exponent
// carries no plus sign, and NaN and the infinities have texts of their own.
TEST(TextFloat, DebugForm) {
    const std::pair<double, const char*> cases[] = {
        {1, "1.0"},
        {0.5, "0.5"},
        {0.0001, "0.0001"},
        {0.00001, "1e-5"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {-1e20, "-1e20"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {123.25, "123.25"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(format_debug_float(v), text) << v;
}

TEST(TextBase64, StandardAlphabetWithPadding) {
    // The length is given because the bytes begin with a NUL; built from the bare literal, the
    // string would be empty.
    EXPECT_EQ(base64_encode(std::string("\x00\x01\x02", 3)), "AAEC");
    // The bits 11111011 11111111 split into 62, 63 and 60, so this pair reaches "+" and "/", the
    // two symbols in which the URL-safe alphabet differs.
    EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_decode("Zg=="), "f");
    EXPECT_EQ(base64_decode("+/8="), "\xFB\xFF");
    // Padding must be complete here, whereas the line decoder tested below accepts "Zg" with none.
    EXPECT_FALSE(base64_decode("Zg="));
    EXPECT_FALSE(base64_decode("Zh=="));  // non-zero bits under the padding
    EXPECT_FALSE(base64_decode("Z=g="));
}

// Text broken into lines, as PEM bodies are: appended to what is there, or
// nothing appended at all.
TEST(TextBase64, LinesAppendedOrNothing) {
    struct Case {
        const char* text;
        // No value means the text must be refused; an empty string is a successful decode of
        // nothing.
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"\nAAEC\r\n+/8=\n", std::string("\x00\x01\x02\xFB\xFF", 5)},
        {" Zg\t==", "f"},
        {"Zg", "f"},  // the padding left out
        {"", ""},
        {"Zg==Zg==", std::nullopt},  // data after the padding
        {"Z", std::nullopt},
        {"Zg!=", std::nullopt},
    };
    for (const Case& c : cases) {
        // Text already in the output shows both faults at once: overwriting what was there, and
        // leaving the "f" of "Zg==Zg==" behind after the rest is refused.
        std::string out = "kept";
        bool ok = append_base64_lines_decoded(out, c.text);
        EXPECT_EQ(ok, c.bytes.has_value()) << c.text;
        EXPECT_EQ(out, "kept" + c.bytes.value_or("")) << c.text;
    }
}

TEST(TextRfc3339, Writing) {
    std::string err;
    // Folds failure into the returned text, so one comparison covers both outcomes. `err` is
    // shared between calls, so the second failing case also needs its message to replace the first
    // one.
    auto fmt = [&](std::int64_t s, std::int32_t n) {
        std::string out;
        if (!append_rfc3339(out, {s, n}, err)) return "error: " + err;
        return out;
    };
    EXPECT_EQ(fmt(0, 0), "1970-01-01T00:00:00Z");
    // The fraction takes three, six or nine digits, whichever is the fewest that loses nothing:
    // 500000000 ns gives ".500", 1000 ns gives ".000001", and zero gives no fraction.
    EXPECT_EQ(fmt(1, 500000000), "1970-01-01T00:00:01.500Z");
    EXPECT_EQ(fmt(-62135596800, 0), "0001-01-01T00:00:00Z");
    EXPECT_EQ(fmt(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(fmt(0, 1000), "1970-01-01T00:00:00.000001Z");
    EXPECT_EQ(fmt(0, 1000000), "1970-01-01T00:00:00.001Z");
    EXPECT_EQ(fmt(0, 5000000), "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(fmt(0, 1), "1970-01-01T00:00:00.000000001Z");
    EXPECT_EQ(fmt(-1, 0), "1969-12-31T23:59:59Z");
    EXPECT_EQ(fmt(253402300800, 0),
              "error: invalid Timestamp: seconds 253402300800 is outside [-62135596800, 253402300799]");
    // Both parts are out of range here, which pins the order of the checks: nanos are reported
    // before seconds.
    EXPECT_EQ(fmt(253402300800, -1), "error: invalid Timestamp: nanos -1 is outside [0, 999999999]");
}

TEST(TextRfc3339, Reading) {
    auto t = parse_rfc3339("2024-02-29T12:00:00Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->seconds, 1709208000);
    EXPECT_EQ(parse_rfc3339("2024-01-01T02:00:00+02:00"), parse_rfc3339("2024-01-01T00:00:00Z"));
    // The offset is subtracted to reach UTC, so 10:00 at +02:00 is 08:00Z, and ".5" is scaled to
    // 500000000 ns.
    EXPECT_EQ(parse_rfc3339("2024-01-01T10:00:00.5+02:00"), (Timestamp{1704096000, 500000000}));
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00.000000001Z"), (Timestamp{0, 1}));
    EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z"), (Timestamp{253402300799, 0}));
    // Among these, "0001-01-01T00:00:00+00:01" is well formed but falls a minute before the
    // earliest UTC time allowed, so the range must be checked after the offset is applied. 1900 is
    // not a leap year, second 60 is refused, and a fraction may have at most nine digits.
    for (const char* bad : {"2023-02-29T12:00:00Z", "2024-01-01t00:00:00Z", "2024-01-01T00:00:60Z",
                            "2024-01-01T00:00:00", "2024-01-01T00:00:00.1234567890Z", "2024-01-01 00:00:00Z",
                            "0001-01-01T00:00:00+00:01", "2024-01-01T00:00:00z", "2024-01-01T00:00:00.Z",
                            "1900-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "0000-01-01T00:00:00Z",
                            "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zx", "\xC3\xA9", ""})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    // 2000 is a leap year, being divisible by 400, and 23:59 is the widest offset that passes.
    EXPECT_TRUE(parse_rfc3339("2000-02-29T23:59:59-23:59"));
}

TEST(TextDecimal, ExactWholeNumbers) {
    // What counts is the value, not the spelling: "120e-1" is whole once the exponent is applied,
    // while "1.5" below is not.
    for (const char* twelve : {"12", "+12", "0012", "1.2e1", "120e-1", "12.000", "1200E-2", ".12e2", "12."})
        EXPECT_EQ(parse_exact_integer(twelve), 12) << twelve;
    for (const char* bad : {"1.5", "1e-1", "12e", "", " 12", "12 ", "0x0C", "12abc", "+", "-", ".", "e1", "+-1",
                            "1e+", "1.2.3", "1e1e1", "--1"})
        EXPECT_FALSE(parse_exact_integer(bad)) << bad;
    // Zero stays zero under any exponent, so a huge one must not be refused for its size alone.
    EXPECT_EQ(parse_exact_integer("0e99999"), 0);
    EXPECT_EQ(parse_exact_integer("-0.000e-99999"), 0);
    EXPECT_FALSE(parse_exact_integer("1e99999"));
    // This exponent does not itself fit in 64 bits, so reading it must not wrap round to a small
    // number.
    EXPECT_FALSE(parse_exact_integer("1e99999999999999999999"));
    EXPECT_EQ(parse_exact_integer("-9223372036854775808"), static_cast<__int128>(INT64_MIN));
    // 1e38 still fits below 2^127, about 1.7e38, and 1e39 does not. The expected value is a
    // product because 1e19 is exact as a double and 1e38 is not.
    EXPECT_EQ(parse_exact_integer("1e38"), static_cast<__int128>(1e19) * static_cast<__int128>(1e19));
    EXPECT_FALSE(parse_exact_integer("1e39"));
    // The digits alone are 1e38, close to the limit, before the exponent brings them down to 1.
    EXPECT_EQ(parse_exact_integer("100000000000000000000000000000000000000e-38"), 1);
}

TEST(TextUtf8, ValidationAndLossyCopies) {
    EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));        // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));        // cut short
    // The literal is split because "b" is a hex digit and would otherwise be taken into the \xFF
    // escape.
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A cut-short sequence is one replacement; each stray byte is one.
    EXPECT_EQ(lossy_utf8("\xE2\x82" "x\x80\x80"), "\xEF\xBF\xBD" "x\xEF\xBF\xBD\xEF\xBF\xBD");
    // ED cannot be followed by A0, so no valid prefix forms and the three bytes are replaced one
    // by one, unlike E2 82 above, which is a good start cut short.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
