// Debug text of the transport's values, in the compact one-line form
// (`Name { field: value }`, `Name(value)`) and the pretty multi-line form
// (four-space indents, trailing commas). Kept in one place so that it can
// give way to the shared debug writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dezudad_http {

class DebugWriter {
public:
    DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    bool pretty() const { return pretty_; }
    std::string& out() { return out_; }

    // `Name { a: 1, b: 2 }`; a struct without fields prints only its name.
    void begin_struct(std::string_view name);
    void field(std::string_view name);
    void end_struct();
    // `Name(a, b)`.
    void begin_tuple(std::string_view name);
    void tuple_field();
    void end_tuple();

    void raw(std::string_view text) { out_ += text; }
    // A double-quoted, escaped string.
    void quoted(std::string_view text);
    // `None` or `Some("...")`.
    void optional_quoted(const std::string* text);

private:
    void indent();
    struct Frame {
        bool tuple;
        int fields;
    };
    std::string& out_;
    bool pretty_;
    std::vector<Frame> stack_;
};

// Appends `text` to `out` with double quotes, backslashes and control
// characters escaped.
void append_escaped(std::string& out, std::string_view text);

}  // namespace dezudad_http
