// Debug texts: the one-line form that model reprs print
// ("Table { name: \"t\", columns: [], comment: None }") and the multi-line
// "pretty" form of error reports (four-space indents, a trailing comma after
// every field, item and entry).
//
// How generated code uses it: a message's debug function calls
// `begin_struct(name)`, then for each declared field `field(name)` followed by
// exactly one value (a scalar call, or a nested begin/end pair), then
// `end_struct()`. Optional values use `none()` or `begin_tuple("Some")` ...
// `end_tuple()`; unknown enum numbers `unknown_enum(n)`; secrets `redacted()`;
// nested-message holders `begin_tuple("MessageField::Set")` ... /
// `unit("MessageField::Unset")`. The same calls give either form; only the
// constructor's `pretty` flag differs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::debug {

// Appends `text` as a debug string: in double quotes; `"` and `\` escaped with
// a backslash; \0 \t \r \n; other non-printable characters and grapheme
// extenders as \u{hex}; everything else unchanged. The single quote is not
// escaped. Bytes that are not valid UTF-8 print as \x{hex} escapes.
void append_quoted(std::string& out, std::string_view text);
// The escaped text without the quotes.
void append_escaped(std::string& out, std::string_view text);

// Whether a code point prints as itself inside a debug string (apart from the
// ASCII escapes above): not a control or private-use character, not
// White_Space (the space excepted), not a grapheme extender above U+02FF, not
// Default_Ignorable or format (Cf) from U+00AD on, and assigned.
bool is_printable(char32_t c);
bool is_grapheme_extend(char32_t c);

class Writer {
public:
    explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

    // Name { a: 1, b: 2 }   /  Name {\n    a: 1,\n    b: 2,\n}   ("Name" alone without fields)
    void begin_struct(std::string_view name);
    void field(std::string_view name);
    void end_struct();

    // Name(a, b)  /  Name(\n    a,\n    b,\n)   ("Name" alone without items)
    void begin_tuple(std::string_view name);
    void end_tuple();

    // [a, b]  /  [\n    a,\n    b,\n]   ("[]" when empty)
    void begin_list();
    void end_list();

    // {k: v}  /  {\n    k: v,\n}   ("{}" when empty); values alternate
    // between an entry's key and its value.
    void begin_map();
    void end_map();

    // Scalars (each one value).
    void str(std::string_view v);
    void boolean(bool v);
    void int64(std::int64_t v);
    void uint64(std::uint64_t v);
    void float64(double v);
    void bytes(std::string_view v);     // [1, 2, 3]
    void unit(std::string_view name);   // a bare name: None, MANAGED, MessageField::Unset
    void none() { unit("None"); }
    void redacted() { unit("[REDACTED]"); }
    void unknown_enum(std::int32_t number);  // Unknown(7)
    // Text written as one value; in the pretty form its line breaks take
    // the current indentation.
    void raw(std::string_view text);

    std::string& out() { return out_; }

private:
    enum class Frame : std::uint8_t { structure, tuple, list, map };
    struct Open {
        Frame frame;
        bool empty = true;
        bool map_value = false;  // the next value of a map is an entry's value
    };
    void item();  // before an item of a tuple or list
    void newline();
    void close(std::string_view one_line_empty, std::string_view closing);

    std::string& out_;
    bool pretty_;
    std::vector<Open> open_;
};

}  // namespace common::debug
