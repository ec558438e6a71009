/*
 * Builds debug text by appending straight to the caller's string, in a one-line or an indented
 * form. Writer keeps a stack of open containers: the begin methods call item() for the separator
 * the outer container needs and then push a frame, and the end methods pop it through close().
 * Scalars pass through item() too, so separators are decided in one place, except inside structs,
 * where field() writes them. Begin and end calls must pair up, since close() and field() read the
 * top of the stack unchecked.
 */
#include "common/debug/writer.hpp"

#include <algorithm>

#include "common/debug/unicode_tables.hpp"
#include "common/text/float.hpp"

namespace common::debug {

namespace {

// Binary search: finds the last range whose `lo` is not above `c`, then tests its `hi`. The table
// must be sorted by `lo` without overlaps, or a range that holds `c` can be missed.
bool in_ranges(const unicode::Range* table, std::size_t count, char32_t c) {
    const unicode::Range* end = table + count;
    const unicode::Range* it =
        std::upper_bound(table, end, c, [](char32_t v, const unicode::Range& r) { return v < r.lo; });
    if (it == table) return false;
    --it;
    return c <= it->hi;
}

constexpr char kHex[] = "0123456789abcdef";

// Digits come out lowest first, so they are buffered and written backwards: 0x1f is stored as 'f',
// '1' and printed as {1f}. Eight places hold any 32-bit value, and the do-while gives zero its one
// digit.
void append_hex_escape(std::string& out, char prefix, std::uint32_t v) {
    out += '\\';
    out += prefix;
    out += '{';
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v);
    while (n) out += buf[--n];
    out += '}';
}

// Length of a valid UTF-8 sequence at s[i] with its code point, or 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    unsigned char c = b[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        // Four lead bytes narrow the range of the second byte: E0 and F0 would otherwise admit
        // overlong forms, ED the surrogates, and F4 code points above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char t = b[i + k];
        if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (t & 0x3F);
    }
    return len;
}

}  // namespace

bool is_printable(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return true;
    return !in_ranges(unicode::kNotPrintable, unicode::kNotPrintableCount, c);
}

bool is_grapheme_extend(char32_t c) {
    return c > 0x2FF && in_ranges(unicode::kGraphemeExtend, unicode::kGraphemeExtendCount, c);
}

void append_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    append_hex_escape(out, 'u', c);
                }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = decode(text, i, cp);
        if (len == 0) {
            // One byte is consumed, not the whole broken sequence, so decoding resumes at the
            // next: E2 82 followed by 'a' prints \x{e2}\x{82}a.
            append_hex_escape(out, 'x', c);
            ++i;
            continue;
        }
        if (is_printable(cp)) {
            out.append(text.data() + i, len);
        } else {
            append_hex_escape(out, 'u', cp);
        }
        i += len;
    }
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
}

// --- Writer ---

void Writer::newline() {
    out_ += '\n';
    out_.append(4 * open_.size(), ' ');
}

// Before any value: separators of the enclosing list, tuple or map.
void Writer::item() {
    if (open_.empty()) return;
    Open& o = open_.back();
    switch (o.frame) {
    case Frame::structure:
        return;  // field() wrote the separator and the name
    case Frame::map:
        // The entry's key has just been written, so this value takes a colon and no comma.
        if (o.map_value) {
            out_ += ": ";
            o.map_value = false;
            return;
        }
        o.map_value = true;
        break;
    case Frame::tuple:
    case Frame::list:
        break;
    }
    if (pretty_) {
        // The parenthesis waits for the first item, so that a tuple without items prints as its
        // bare name.
        if (o.frame == Frame::tuple && o.empty) out_ += '(';
        if (!o.empty) out_ += ',';
        newline();
    } else if (o.empty) {
        if (o.frame == Frame::tuple) out_ += '(';
    } else {
        out_ += ", ";
    }
    o.empty = false;
}

void Writer::begin_struct(std::string_view name) {
    // item() must run before the push: the struct is itself a value of the container around it.
    item();
    out_ += name;
    open_.push_back({Frame::structure});
}

void Writer::field(std::string_view name) {
    Open& o = open_.back();
    if (pretty_) {
        out_ += o.empty ? " {" : ",";
        newline();
    } else {
        out_ += o.empty ? " { " : ", ";
    }
    o.empty = false;
    out_ += name;
    out_ += ": ";
}

void Writer::close(std::string_view one_line_empty, std::string_view closing) {
    // The frame is popped before newline(), which indents by stack depth, so the closing bracket
    // lines up with the line that opened the container.
    Open o = open_.back();
    open_.pop_back();
    if (o.empty) {
        out_ += one_line_empty;
        return;
    }
    if (pretty_) {
        out_ += ',';
        newline();
        out_ += closing;
    } else {
        if (o.frame == Frame::structure) out_ += ' ';
        out_ += closing;
    }
}

void Writer::end_struct() { close("", "}"); }

void Writer::begin_tuple(std::string_view name) {
    item();
    out_ += name;
    open_.push_back({Frame::tuple});
}

void Writer::end_tuple() { close("", ")"); }

void Writer::begin_list() {
    item();
    out_ += '[';
    open_.push_back({Frame::list});
}

void Writer::end_list() { close("]", "]"); }

void Writer::begin_map() {
    item();
    out_ += '{';
    open_.push_back({Frame::map});
}

void Writer::end_map() { close("}", "}"); }

void Writer::str(std::string_view v) {
    item();
    append_quoted(out_, v);
}

void Writer::boolean(bool v) {
    item();
    out_ += v ? "true" : "false";
}

void Writer::int64(std::int64_t v) {
    item();
    out_ += std::to_string(v);
}

void Writer::uint64(std::uint64_t v) {
    item();
    out_ += std::to_string(v);
}

void Writer::float64(double v) {
    item();
    text::append_debug_float(out_, v);
}

void Writer::bytes(std::string_view v) {
    begin_list();
    // The unsigned type makes the byte 0xFF print as 255, not as a negative number.
    for (unsigned char c : v) uint64(c);
    end_list();
}

void Writer::unit(std::string_view name) {
    item();
    out_ += name;
}

void Writer::unknown_enum(std::int32_t number) {
    begin_tuple("Unknown");
    int64(number);
    end_tuple();
}

void Writer::raw(std::string_view text) {
    item();
    if (!pretty_) {
        out_ += text;
        return;
    }
    for (char c : text) {
        if (c == '\n') {
            newline();
        } else {
            out_ += c;
        }
    }
}

}  // namespace common::debug
