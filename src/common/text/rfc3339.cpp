/*
 * Converts between a Timestamp, seconds and nanoseconds counted from 1970-01-01 UTC, and RFC 3339
 * text. Writing checks the ranges, splits the seconds into a day number and a time of day, and
 * turns the day into a date. Parsing walks the text field by field, checks the date and time
 * ranges once the whole shape has matched, and computes the seconds from the date. The two day
 * functions are inverses and count years from March, which puts the leap day at the end of a year.
 */
#include "common/text/rfc3339.hpp"

#include <cstdio>

namespace common::text {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year before. 1970-01-01 becomes year 1969, so era 4, yoe
    // 369 and doy 306; doe is then 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted down first to get the floor.
    // This keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365: a doe of 135080 gives (135080 - 92 + 3 - 0)
    // / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits and sets out only on success. Callers keep n at 9 or below, so v cannot
// overflow.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

// On failure error is set and out stays as it was; on success error is not touched.
bool append_rfc3339(std::string& out, const Timestamp& ts, std::string& error) {
    if (ts.nanos < 0 || ts.nanos > 999999999) {
        error = "invalid Timestamp: nanos " + std::to_string(ts.nanos) + " is outside [0, 999999999]";
        return false;
    }
    if (ts.seconds < kMinTimestampSeconds || ts.seconds > kMaxTimestampSeconds) {
        error = "invalid Timestamp: seconds " + std::to_string(ts.seconds) + " is outside [" +
                std::to_string(kMinTimestampSeconds) + ", " + std::to_string(kMaxTimestampSeconds) + "]";
        return false;
    }
    std::int64_t days = ts.seconds / 86400;
    std::int64_t rem = ts.seconds % 86400;
    // Times before 1970 leave a negative remainder. Second -1 gives day 0 and rem -1, corrected to
    // day -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), m, d,
                          static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    out.append(buf, static_cast<std::size_t>(n));
    if (ts.nanos != 0) {
        // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1000
        // gives ".000001" and 1500 gives ".000001500".
        if (ts.nanos % 1000000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03d", ts.nanos / 1000000);
        } else if (ts.nanos % 1000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06d", ts.nanos / 1000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09d", ts.nanos);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return true;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    // Date.
    unsigned year, month, day, hour, minute, second;
    // The size test has to come before s[4] and s[7] are read.
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return std::nullopt;
    if (s.size() < 11 || s[10] != 'T') return std::nullopt;
    // Time.
    std::size_t p = 11;
    if (!digits(s, p, 2, hour) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, minute) ||
        p + 5 >= s.size() || s[p + 5] != ':' || !digits(s, p + 6, 2, second))
        return std::nullopt;
    p += 8;
    std::int32_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        std::size_t n = p - start;
        // More than nine digits are refused, not rounded.
        if (n == 0 || n > 9) return std::nullopt;
        unsigned frac;
        // The result can be ignored, since the loop above has already found n digits here.
        digits(s, start, n, frac);
        // Scales to nanoseconds: ".5" reads as 5 and takes eight more zeros to become 500000000.
        for (std::size_t k = n; k < 9; ++k) frac *= 10;
        nanos = static_cast<std::int32_t>(frac);
    }
    // Zone.
    std::int64_t offset = 0;
    if (p < s.size() && s[p] == 'Z') {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        unsigned oh, om;
        if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, om))
            return std::nullopt;
        if (oh >= 24 || om >= 60) return std::nullopt;
        offset = static_cast<std::int64_t>(oh) * 3600 + om * 60;
        if (s[p] == '-') offset = -offset;
        p += 6;
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    // The month is tested before days_in_month uses it as an index. A leap second, written as 60,
    // is refused.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour >= 24 || minute >= 60 || second >= 60)
        return std::nullopt;
    // The text gives local time, so the offset is subtracted to reach UTC:
    // 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
    std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // The year check alone is not enough, because the offset can move a time near either end of
    // the range past the limit.
    if (secs < kMinTimestampSeconds || secs > kMaxTimestampSeconds) return std::nullopt;
    return Timestamp{secs, nanos};
}

}  // namespace common::text
