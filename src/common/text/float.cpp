/*
 * Writes doubles as decimal text in two styles, which differ in where scientific notation starts
 * and in whether a positive exponent gets a plus sign. NaN, infinities and zeros are dealt with
 * first. For other values the minus sign is written, then shortest splits the absolute value into
 * digits and a decimal exponent, and append_plain or append_scientific lays these out.
 */
#include "common/text/float.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace common::text {

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal
// exponent of the first digit: v = 0.d1d2d3... * 10^(exp+1).
struct Digits {
    // The shortest round-trip form of a double has at most 17 digits. There is no terminating NUL,
    // so count must go along with every use.
    char digits[24];
    int count = 0;
    int exp = 0;
};

// Lets std::to_chars write the scientific form and takes it apart: 1500 comes out as "1.5e+03" and
// gives digits "15", count 2, exp 3.
Digits shortest(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    const char* end = res.ptr;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    // p is at 'e'; the exponent has a sign and digits (not NUL-terminated).
    ++p;
    bool neg = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    int e = 0;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    d.exp = neg ? -e : e;
    // Trailing zeros of the shortest form (only for a single "0" digit case).
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

// Places the point by exp. Digits "1" with exp -3 get two zeros after "0." and make "0.001"; "15"
// with exp 3 is padded to "1500.0"; "125" with exp 1 is split into "12.5".
void append_plain(std::string& out, const Digits& d) {
    if (d.exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out.append(d.digits, static_cast<std::size_t>(d.count));
        return;
    }
    int int_digits = d.exp + 1;
    if (d.count <= int_digits) {
        out.append(d.digits, static_cast<std::size_t>(d.count));
        out.append(static_cast<std::size_t>(int_digits - d.count), '0');
        out += ".0";
    } else {
        out.append(d.digits, static_cast<std::size_t>(int_digits));
        out += '.';
        out.append(d.digits + int_digits, static_cast<std::size_t>(d.count - int_digits));
    }
}

void append_scientific(std::string& out, const Digits& d, bool plus_sign) {
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    if (d.exp < 0) {
        out += '-';
    } else if (plus_sign) {
        out += '+';
    }
    // Leaves no leading zero in the exponent: "e-7", where std::to_chars writes "e-07".
    out += std::to_string(d.exp < 0 ? -d.exp : d.exp);
}

// Must run before shortest, which expects a finite, non-zero value. Negative zero also compares
// equal to 0, so signbit is needed to tell the two apart.
bool append_special(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return true;
    }
    return false;
}

}  // namespace

void append_json_float(std::string& out, double v) {
    if (append_special(out, v)) return;
    if (v < 0) out += '-';
    Digits d = shortest(v);
    if (d.exp >= -5 && d.exp <= 15) {
        append_plain(out, d);
    } else {
        append_scientific(out, d, true);
    }
}

std::string format_json_float(double v) {
    std::string out;
    append_json_float(out, v);
    return out;
}

void append_debug_float(std::string& out, double v) {
    if (append_special(out, v)) return;
    if (v < 0) out += '-';
    double a = std::fabs(v);
    Digits d = shortest(v);
    // The lower limit is ten times that of the JSON form: 0.00005 gives "5e-5" here and "0.00005"
    // there.
    if (a >= 1e16 || a < 1e-4) {
        append_scientific(out, d, false);
    } else {
        append_plain(out, d);
    }
}

std::string format_debug_float(double v) {
    std::string out;
    append_debug_float(out, v);
    return out;
}

}  // namespace common::text
