/*
 * Converts between UUID text and 16 raw bytes. Parsing splits the text into UTF-8 characters,
 * strips an optional "urn:uuid:" prefix or pair of braces, checks the characters, then the length
 * or the hyphen groups, and only then decodes the digits. The order of these checks decides which
 * error a text with several faults reports. Formatting goes the other way and writes lower-case
 * hyphenated text, whatever digit case was parsed.
 */
#include "common/uuid/uuid.hpp"

#include "common/text/utf8.hpp"

#include <vector>

namespace common::uuid {
namespace {

// The -1 for a non-digit lets the caller test and decode with one function; the decoding step
// relies on that test having passed.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error invalid_character(std::string found, std::size_t position) {
    Error e;
    e.kind = Error::Kind::InvalidCharacter;
    e.found = std::move(found);
    e.position = position;
    return e;
}

}  // namespace

std::string Error::text() const {
    switch (kind) {
        case Kind::InvalidCharacter:
            return "invalid character: found `" + found + "` at " + std::to_string(position);
        case Kind::InvalidGroupCount:
            return "invalid group count: expected 5, found " + std::to_string(count);
        case Kind::InvalidGroupLength:
            return "invalid group length in group " + std::to_string(group) + ": expected " +
                   std::to_string(expected) + ", found " + std::to_string(count);
        case Kind::InvalidLength:
            return "invalid length: found " + std::to_string(count);
        case Kind::Malformed:
            return "failed to parse a UUID";
        case Kind::NonUtf8:
            return "non-UTF8 input";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "failed to parse a UUID";
}

std::string_view Error::kind_name() const {
    switch (kind) {
        case Kind::InvalidCharacter: return "InvalidCharacter";
        case Kind::InvalidGroupCount: return "InvalidGroupCount";
        case Kind::InvalidGroupLength: return "InvalidGroupLength";
        case Kind::InvalidLength: return "InvalidLength";
        case Kind::Malformed: return "Malformed";
        case Kind::NonUtf8: return "NonUtf8";
    }
    return "Malformed";
}

common::url::Result<Uuid, Error> Uuid::parse(std::string_view text) {
    using common::url::Err;
    // Characters (not bytes) of the whole text, for positions and lengths.
    std::vector<std::string_view> chars;
    // A character takes at least one byte, so the byte count is an upper bound.
    chars.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = common::text::sequence_length(text, i);
        // Besides reporting bad UTF-8, this return keeps the loop from standing still on a zero
        // length.
        if (len == 0) return Err{Error{Error::Kind::NonUtf8}};
        chars.push_back(text.substr(i, len));
        i += len;
    }

    std::size_t begin = 0;
    std::size_t end = chars.size();
    bool hyphens_required = false;
    constexpr std::string_view kUrn = "urn:uuid:";
    // The match is case-sensitive. The prefix is ASCII, so its byte length is also its character
    // count and can index chars.
    if (text.substr(0, kUrn.size()) == kUrn) {
        begin = kUrn.size();
        hyphens_required = true;
    } else if (!chars.empty() && chars[0] == "{") {
        if (chars.back() != "}" || chars.size() < 2) return Err{Error{Error::Kind::Malformed}};
        begin = 1;
        end = chars.size() - 1;
        hyphens_required = true;
    }

    bool has_hyphen = false;
    for (std::size_t i = begin; i < end; ++i) {
        if (chars[i] == "-") {
            has_hyphen = true;
        } else if (chars[i].size() != 1 || hex_value(chars[i][0]) < 0) {
            // The position is 1-based and counts from the start of the whole text, wrapper
            // included: in "{g" followed by "}" the "g" is at 2.
            return Err{invalid_character(std::string(chars[i]), i + 1)};
        }
    }

    std::string digits;
    digits.reserve(32);
    if (!has_hyphen) {
        const std::size_t length = end - begin;
        if (hyphens_required) {
            Error e{Error::Kind::InvalidGroupCount};
            // Text without a hyphen is one single group, so wrapped digits fail here even when
            // there are 32 of them; "{}" ends here too.
            e.count = 1;
            return Err{e};
        }
        // Empty input arrives here and reports length 0.
        if (length != 32) {
            Error e{Error::Kind::InvalidLength};
            e.count = length;
            return Err{e};
        }
        for (std::size_t i = begin; i < end; ++i) digits += chars[i];
    } else {
        static constexpr std::size_t kGroups[5] = {8, 4, 4, 4, 12};
        // Starts with one open group and each hyphen opens another, so n hyphens give n + 1
        // groups, and a leading or doubled hyphen leaves a group of length 0.
        std::vector<std::size_t> lengths{0};
        for (std::size_t i = begin; i < end; ++i) {
            if (chars[i] == "-") {
                lengths.push_back(0);
            } else {
                ++lengths.back();
                digits += chars[i];
            }
        }
        if (lengths.size() != 5) {
            Error e{Error::Kind::InvalidGroupCount};
            e.count = lengths.size();
            return Err{e};
        }
        for (std::size_t g = 0; g < 5; ++g) {
            if (lengths[g] != kGroups[g]) {
                Error e{Error::Kind::InvalidGroupLength};
                e.group = g + 1;
                e.expected = kGroups[g];
                e.count = lengths[g];
                return Err{e};
            }
        }
    }

    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Both branches above leave exactly 32 checked hex digits, so the indexes stay in range.
        // For example "a7" gives 10 * 16 + 7 = 167.
        bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
    }
    return Uuid(bytes);
}

std::string Uuid::hyphenated() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes_[i] >> 4]);
        out.push_back(kHex[bytes_[i] & 0xF]);
    }
    return out;
}

}  // namespace common::uuid
