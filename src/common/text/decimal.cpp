/*
 * Turns a decimal text into an exact 128-bit integer, or into nothing when it is not a whole
 * number or does not fit. The text is tried as a plain integer first; failing that, it is split
 * into mantissa and exponent, the digits are gathered into one integer, and that is scaled by a
 * power of ten. The work is done in integers with range checks ahead of the arithmetic, so nothing
 * is ever rounded.
 */
#include "common/text/decimal.hpp"

#include <cstdint>

namespace common::text {

namespace {

using i128 = __int128;
constexpr i128 kMax = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kMin = -kMax - 1;

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign then one or more digits, in 128-bit range.
std::optional<i128> plain_integer(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    i128 v = 0;
    for (; i < s.size(); ++i) {
        if (!digit(s[i])) return std::nullopt;
        int d = s[i] - '0';
        // Accumulate negatively so that the 128-bit minimum fits.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        // The minimum has no positive counterpart, so 2^127 without a minus sign is refused before
        // the negation could overflow.
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

}  // namespace

std::optional<__int128> parse_exact_integer(std::string_view text) {
    // Only this path can return the 128-bit minimum; the one below builds a non-negative magnitude
    // capped at kMax.
    if (auto v = plain_integer(text)) return v;

    std::string_view mantissa = text;
    std::int64_t exponent = 0;
    if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = text.substr(0, e);
        std::string_view exp_text = text.substr(e + 1);
        std::size_t i = 0;
        bool neg = false;
        if (i < exp_text.size() && (exp_text[i] == '+' || exp_text[i] == '-')) neg = exp_text[i++] == '-';
        if (i == exp_text.size()) return std::nullopt;
        std::int64_t x = 0;
        for (; i < exp_text.size(); ++i) {
            if (!digit(exp_text[i])) return std::nullopt;
            int d = exp_text[i] - '0';
            // Division truncates toward zero, so for these negative numbers the bound is exactly
            // the smallest x for which x * 10 - d still fits.
            if (x < (INT64_MIN + d) / 10) return std::nullopt;
            x = x * 10 - d;
        }
        if (!neg) {
            if (x == INT64_MIN) return std::nullopt;
            x = -x;
        }
        exponent = x;
    }

    std::size_t i = 0;
    bool neg = false;
    if (i < mantissa.size() && (mantissa[i] == '+' || mantissa[i] == '-')) neg = mantissa[i++] == '-';
    std::string_view body = mantissa.substr(i);
    std::string_view int_part = body;
    std::string_view frac_part;
    if (auto dot = body.find('.'); dot != std::string_view::npos) {
        int_part = body.substr(0, dot);
        frac_part = body.substr(dot + 1);
    }
    // One side of the point may be empty, as in "12." or ".12e2", but not both. A second point
    // stays in frac_part and fails its digit check.
    if (int_part.empty() && frac_part.empty()) return std::nullopt;
    for (char c : int_part)
        if (!digit(c)) return std::nullopt;
    for (char c : frac_part)
        if (!digit(c)) return std::nullopt;
    while (!frac_part.empty() && frac_part.back() == '0') frac_part.remove_suffix(1);

    // The digits read together as one non-negative 128-bit integer.
    i128 magnitude = 0;
    for (std::string_view part : {int_part, frac_part}) {
        for (char c : part) {
            int d = c - '0';
            if (magnitude > (kMax - d) / 10) return std::nullopt;
            magnitude = magnitude * 10 + d;
        }
    }
    // The scaling loop below relies on a non-zero magnitude to stop early.
    if (magnitude == 0) return 0;

    // shift = exponent - fraction digits, without overflow.
    const std::int64_t frac_digits = static_cast<std::int64_t>(frac_part.size());
    // Keeps the subtraction on the next line from overflowing.
    if (exponent < INT64_MIN + frac_digits) return std::nullopt;
    const std::int64_t shift = exponent - frac_digits;
    if (shift > 0) {
        // Ends within 38 multiplications however large shift is, because the magnitude soon passes
        // kMax / 10.
        for (std::int64_t k = 0; k < shift; ++k) {
            if (magnitude > kMax / 10) return std::nullopt;
            magnitude *= 10;
        }
    } else if (shift < 0) {
        if (shift < -38) return std::nullopt;  // 10^39 does not fit; magnitude is not 0
        i128 power = 1;
        for (std::int64_t k = 0; k < -shift; ++k) power *= 10;
        // "120e-1" has magnitude 120 and shift -1: 120 % 10 is 0 and the result is 12. "1.5"
        // leaves 15 % 10 = 5 and is refused.
        if (magnitude % power != 0) return std::nullopt;
        magnitude /= power;
    }
    return neg ? -magnitude : magnitude;
}

}  // namespace common::text
