/*
 * Checks and repairs UTF-8 through one shared decoder step, `sequence`, which judges the bytes at
 * one position. The validity check stops at the first zero length, while the lossy copy writes
 * U+FFFD and skips the bytes that `bad` reports.
 */
#include "common/text/utf8.hpp"

namespace common::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; for an
// invalid one, `bad` is the length of its maximal subpart (at least 1).
std::size_t sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    unsigned char c = b[i];
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out, since they could only begin overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // The narrowed second-byte range bars overlong forms after 0xE0 and 0xF0, surrogates after
        // 0xED, and values above U+10FFFF after 0xF4.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return 0;
        unsigned char t = b[i + k];
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Grows only after a byte fits: for E2 82 78 the result is 0 with `bad` 2, so 78 is read
        // afresh.
        bad = k + 1;
    }
    return len;
}

}  // namespace

// `i` must be below s.size(), because the lead byte is read before any bounds check.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    std::size_t bad;
    return sequence(s, i, bad);
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    std::size_t bad;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = sequence(s, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    std::size_t bad;
    while (i < s.size()) {
        std::size_t len = sequence(s, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.data() + i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace common::text
