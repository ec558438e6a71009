/*
 * Percent-encodes and decodes URL text byte by byte, and builds request paths on top of that. The
 * general encoders ask in_encode_set about each byte, whereas the form serializer works from its
 * own short list of bytes to keep. The path helpers all go through encode_segment_into, so a value
 * is escaped alike whether it stands alone, in a hierarchical name or in a template.
 */
#include "common/url/encode.hpp"

namespace common::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Gives -1 for a byte that is no hexadecimal digit, which percent_decode uses to leave the "%"
// alone.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `c` has to be unsigned for the shift to give an index from 0 to 15: 0xE9 gives 14 and 9, hence
// "%E9".
void append_escape(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

}  // namespace

bool in_encode_set(EncodeSet set, unsigned char c) {
    // Controls, 0x7F and all non-ASCII bytes belong to every set, so the cases below deal with
    // printable ASCII alone.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            // Stands apart from the chain of the later cases: it holds "`" but not "#", while
            // Query holds "#" but not "`".
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_encode_set(EncodeSet::Query, c) || c == '\'';
        case EncodeSet::Path:
            // From here on each case asks the smaller set first, so a byte added to Query also
            // reaches Path, Userinfo, Component and FormUrlencoded.
            return in_encode_set(EncodeSet::Query, c) || c == '?' || c == '^' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::Userinfo:
            return in_encode_set(EncodeSet::Path, c) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
        case EncodeSet::Component:
            // The range '$' to '&' brings in "%". The smaller sets leave "%" alone, so under them
            // text that already holds "%41" is not escaped twice.
            return in_encode_set(EncodeSet::Userinfo, c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
        case EncodeSet::FormUrlencoded:
            return in_encode_set(EncodeSet::Component, c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    // Reached only by a value that is none of the enumerators; every byte is then escaped.
    return true;
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    for (unsigned char c : text) {
        if (in_encode_set(set, c)) {
            append_escape(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    percent_encode_into(out, text, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Both digits must lie inside the text, so a "%4" at the very end is copied as it is.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Together with the loop's own increment this passes the whole escape. The decoded
                // byte is not looked at again: "%2541" gives "%41", not "A".
                i += 2;
                continue;
            }
        }
        // After a "%" without two digits only that one byte is copied, so "%%41" gives "%A".
        out.push_back(static_cast<char>(c));
    }
    return out;
}

void form_urlencode_into(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c == ' ') {
            out.push_back('+');
        } else if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            append_escape(out, c);
        }
    }
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    form_urlencode_into(out, text);
    return out;
}

namespace {

void encode_segment_into(std::string& out, std::string_view value) {
    if (value == ".") {
        out += "%2E";
        return;
    }
    if (value == "..") {
        out += "%2E%2E";
        return;
    }
    for (unsigned char c : value) {
        // "%" is escaped here although the Path set leaves it, so a value "a%2Fb" becomes
        // "a%252Fb" and decoding once gives the value back. Both slashes are escaped so that they
        // cannot split the segment.
        if (c == '%' || c == '/' || c == '\\' || in_encode_set(EncodeSet::Path, c)) {
            append_escape(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

}  // namespace

std::string encode_path_segment(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    encode_segment_into(out, value);
    return out;
}

std::string encode_path_segments(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t start = 0;
    while (true) {
        std::size_t slash = name.find('/', start);
        encode_segment_into(out, name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start));
        // The test comes after the encoding, so the piece behind the last "/" is written too, even
        // when it is empty: "a/" stays "a/".
        if (slash == std::string_view::npos) break;
        out.push_back('/');
        start = slash + 1;
    }
    return out;
}

std::string fill_path_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    auto next = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        // A "{" without "}" right after it is copied as ordinary text.
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            if (next != args.end()) {
                encode_segment_into(out, *next);
                ++next;
            }
            // Skips the "}" whether or not an argument was left, so "a/{}/b" without arguments
            // gives "a//b".
            ++i;
        } else {
            out.push_back(tmpl[i]);
        }
    }
    return out;
}

}  // namespace common::url
