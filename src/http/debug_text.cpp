/*
 * Writes the debug text of nested values, on one line or spread over indented lines. Each begin
 * pushes a frame that counts fields and the matching end pops it, and the stack's depth gives the
 * indentation. The field calls work on the top frame, so they must fall between a begin and its
 * end. The first field writes the opening bracket, so a value without fields is just its name.
 */
#include "http/debug_text.hpp"

#include <cstdio>

namespace dezudad_http {

void DebugWriter::indent() { out_.append(4 * stack_.size(), ' '); }

void DebugWriter::begin_struct(std::string_view name) {
    out_ += name;
    stack_.push_back({false, 0});
}

void DebugWriter::field(std::string_view name) {
    Frame& f = stack_.back();
    if (pretty_) {
        out_ += f.fields == 0 ? " {\n" : ",\n";
        indent();
    } else {
        out_ += f.fields == 0 ? " { " : ", ";
    }
    ++f.fields;
    out_ += name;
    out_ += ": ";
}

void DebugWriter::end_struct() {
    // Popping before indent() puts the closing brace at the outer level. On one line, a struct A
    // with a field x of 1 reads A { x: 1 }.
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.fields == 0) return;
    if (pretty_) {
        out_ += ",\n";
        indent();
        out_ += '}';
    } else {
        out_ += " }";
    }
}

void DebugWriter::begin_tuple(std::string_view name) {
    out_ += name;
    stack_.push_back({true, 0});
}

void DebugWriter::tuple_field() {
    Frame& f = stack_.back();
    if (pretty_) {
        out_ += f.fields == 0 ? "(\n" : ",\n";
        indent();
    } else if (f.fields == 0) {
        out_ += '(';
    } else {
        out_ += ", ";
    }
    ++f.fields;
}

void DebugWriter::end_tuple() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.fields == 0) return;
    if (pretty_) {
        out_ += ",\n";
        indent();
    }
    out_ += ')';
}

void DebugWriter::quoted(std::string_view text) {
    out_ += '"';
    append_escaped(out_, text);
    out_ += '"';
}

void DebugWriter::optional_quoted(const std::string* text) {
    if (!text) {
        out_ += "None";
        return;
    }
    begin_tuple("Some");
    tuple_field();
    quoted(*text);
    end_tuple();
}

void append_escaped(std::string& out, std::string_view text) {
    // As unsigned char, bytes from 0x80 up (UTF-8 text) are not negative, so they miss the control
    // test below and pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace dezudad_http
