// UUIDs: parsing the simple (32 hexadecimal digits), hyphenated (8-4-4-4-12),
// braced ("{...}" around the hyphenated form) and URN ("urn:uuid:" before
// the hyphenated form) texts, digits of either case; formatting in the
// lower-case hyphenated form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/url/result.hpp"

namespace common::uuid {

// Why a text is not a UUID: the first problem found.
struct Error {
    enum class Kind {
        InvalidCharacter,    // a character that is neither a hexadecimal digit nor a fitting "-"
        InvalidGroupCount,   // hyphenated text without five groups
        InvalidGroupLength,  // a group of the wrong length
        InvalidLength,       // text without "-" that is not 32 digits long
        Malformed,           // braces that do not close
        NonUtf8,             // the bytes are not UTF-8 text
    };
    Kind kind = Kind::Malformed;
    std::string found;         // InvalidCharacter: the character
    std::size_t position = 0;  // InvalidCharacter: its place, counted in characters from 1
    std::size_t group = 0;     // InvalidGroupLength: the group, counted from 1
    std::size_t expected = 0;  // InvalidGroupLength: the length it needs
    std::size_t count = 0;     // found group count, group length or text length

    // "invalid character: found `g` at 3" and the like.
    std::string text() const;
    // The kind's name ("InvalidCharacter"), for debug forms.
    std::string_view kind_name() const;
    friend bool operator==(const Error&, const Error&) = default;
};

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static common::url::Result<Uuid, Error> parse(std::string_view text);

    // "67e55044-10b1-426f-9247-bb680e5fe0c8": 36 characters, lower case.
    std::string hyphenated() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace common::uuid
