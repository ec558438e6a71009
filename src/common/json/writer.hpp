// The compact JSON writer for request bodies: no whitespace anywhere, members
// in the order they are written, strings escaped the one way every family
// writes them (`"` and `\` with a backslash; \b \t \n \f \r; other bytes below
// 0x20 as \u00XX with lower-case hex; everything else, "/", DEL and non-ASCII
// included, unchanged).
//
// How generated code uses it: a message writer opens an object, writes each
// member that differs from its default with `key` followed by one value call,
// and closes the object; nested messages recurse on the same Writer. Commas are
// placed by the Writer. Values that another family needs in a different form
// are composed from these calls (an int64 in quotes: `int64_quoted`; bytes:
// `string(text::base64_encode(...))`; a timestamp: `string(text::format_rfc3339(...))`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

// Appends `text` as a JSON string (quotes included).
void append_string(std::string& out, std::string_view text);

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's key (with the comma before it when needed) and the colon.
    void key(std::string_view k);

    void null();
    void boolean(bool v);
    void string(std::string_view v);
    void int64(std::int64_t v);         // bare
    void uint64(std::uint64_t v);       // bare
    void int64_quoted(std::int64_t v);  // "-12"
    // Shortest round-trip text, ".0" on whole numbers, "1e+16" / "1.5e-7"
    // outside 1e-5..1e16. False (nothing written) for NaN and infinities.
    bool number(double v);
    // Pre-formatted JSON (written as one value).
    void raw(std::string_view json);

    std::string& out() { return out_; }

private:
    void before_value();

    std::string& out_;
    // One entry per open container: whether nothing was written in it yet.
    std::vector<bool> first_;
    bool after_key_ = false;
};

}  // namespace common::json
