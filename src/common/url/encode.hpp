// Percent-encoding: the URL Standard's encode sets, the
// application/x-www-form-urlencoded serializer, percent-decoding, and the
// encoding of values inserted into request paths.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace common::url {

// The URL Standard's percent-encode sets, each a superset of the one before.
enum class EncodeSet {
    C0Control,     // C0 controls and every byte above 0x7E
    Fragment,      // + space " < > `
    Query,         // C0 + space " # < >
    SpecialQuery,  // Query + '
    Path,          // Query + ? ^ ` { }
    Userinfo,      // Path + / : ; = @ [ \ ] |
    Component,     // Userinfo + $ % & + ,
    FormUrlencoded,  // Component + ! ' ( ) ~
};

bool in_encode_set(EncodeSet set, unsigned char byte);

// Appends `text` to `out`, every byte of `set` written as "%" and two
// upper-case hexadecimal digits.
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

// Replaces "%" followed by two hexadecimal digits by the byte they give; any
// other "%" stays. "+" stays "+".
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded byte serializer: space as "+",
// ASCII letters, digits and * - . _ as they are, every other byte as %XX.
std::string form_urlencode(std::string_view text);
void form_urlencode_into(std::string& out, std::string_view text);

// Encodes a value as exactly one path segment: "%", "/", "\", "?", "#",
// space, controls, non-ASCII bytes and the other bytes of the path encode
// set become %XX; a value that is exactly "." or ".." becomes "%2E" or
// "%2E%2E". Ordinary names ("main.default.t1") stay as they are.
std::string encode_path_segment(std::string_view value);

// Encodes a hierarchical name whose "/" separate segments: each piece
// between "/" is encoded as by encode_path_segment; "/" stays, and empty
// pieces stay empty ("/a/b" gives "/a/b").
std::string encode_path_segments(std::string_view name);

// Fills a relative path template: each "{}" in `tmpl` is replaced by the
// next argument encoded as one path segment. Missing arguments leave
// nothing; surplus arguments are ignored.
std::string fill_path_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace common::url
