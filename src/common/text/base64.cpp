/*
 * Converts bytes to and from base64. Encoding appends to a caller's string, and base64_encode
 * wraps that with a new one. There are two decoders: the strict one maps characters through
 * value_of and returns a new string or nothing, while the line-tolerant one looks them up in
 * kValues and writes straight into the caller's string, cutting it back to its old length on
 * failure. Both pack four 6-bit values into 24 bits and split those into three bytes.
 */
#include "common/text/base64.hpp"

#include <array>
#include <cstdint>

namespace common::text {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Each character's value: 0-63, kSpace for white space, kPad for "=",
// kBad for the rest.
constexpr unsigned char kSpace = 64, kPad = 65, kBad = 255;
// Filled from kAlphabet at compile time. The kBad fill has to come first, since the later steps
// overwrite parts of it. The three markers are all 64 or above, so a decoder can test v < 64 to
// recognise data.
constexpr std::array<unsigned char, 256> kValues = [] {
    std::array<unsigned char, 256> t{};
    t.fill(kBad);
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    for (unsigned char c : {' ', '\n', '\r', '\t'}) t[c] = kSpace;
    t['='] = kPad;
    return t;
}();
}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters with 4 zero bits at the end: "M" (0x4D) gives the values 19
    // and 16, so "TQ==".
    if (rest == 1) {
        std::uint32_t v = b[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the third and fourth place of the last group. Anywhere else
            // "=" reaches value_of, gets -1 and is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[k] = value_of(c);
            if (v[k] < 0) return std::nullopt;
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
        // Non-canonical bits under the padding are refused.
        if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    }
    return out;
}

bool append_base64_lines_decoded(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    // An upper bound, so writes through o need no checks: 7 characters make room for 7 / 4 * 3 + 3
    // = 6 bytes and yield at most 5. A resize would invalidate o, so the string keeps this size
    // until decoding ends.
    out.resize(start + text.size() / 4 * 3 + 3);
    char* o = out.data() + start;
    std::uint32_t acc = 0;
    int n = 0;
    bool padded = false;
    for (unsigned char c : text) {
        const unsigned char v = kValues[c];
        // After padding, a data character fails this test and falls through to the refusal below.
        if (v < 64 && !padded) {
            acc = (acc << 6) | v;
            if (++n == 4) {
                o[0] = static_cast<char>(acc >> 16);
                o[1] = static_cast<char>(acc >> 8);
                o[2] = static_cast<char>(acc);
                o += 3;
                n = 0;
                acc = 0;
            }
        } else if (v == kPad) {
            padded = true;
        } else if (v != kSpace) {
            out.resize(start);
            return false;
        }
    }
    // One left-over character carries 6 bits, too few for a byte.
    if (n == 1) {
        out.resize(start);
        return false;
    }
    // Two left-over characters hold 12 bits and give one byte; three hold 18 and give two. The
    // spare 4 or 2 low bits are dropped whatever their value.
    if (n == 2) *o++ = static_cast<char>(acc >> 4);
    if (n == 3) {
        *o++ = static_cast<char>(acc >> 10);
        *o++ = static_cast<char>(acc >> 2);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

}  // namespace common::text
