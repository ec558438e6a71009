/*
 * Appends compact JSON to a caller's string and places the commas itself. Each key and each value
 * written first goes through before_value, which consults a stack with one flag per open
 * container. Callers must match each begin with its end and follow every key with exactly one
 * value.
 */
#include "common/json/writer.hpp"

#include <cstring>

#include "common/text/float.hpp"

namespace common::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    // run marks the start of the bytes not yet copied, so stretches without escapes are appended
    // whole; the last stretch follows after the loop.
    const char* run = p;
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!needs_escape(c)) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out += '"';
}

void Writer::before_value() {
    // A value after its key takes no comma, the key having placed any that was needed; at top
    // level no container is open and none is written.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
}

void Writer::end_object() {
    out_ += '}';
    first_.pop_back();
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
}

void Writer::end_array() {
    out_ += ']';
    first_.pop_back();
}

void Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_ += ':';
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::string(std::string_view v) {
    before_value();
    append_string(out_, v);
}

void Writer::int64(std::int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::uint64(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void Writer::int64_quoted(std::int64_t v) {
    before_value();
    out_ += '"';
    out_ += std::to_string(v);
    out_ += '"';
}

bool Writer::number(double v) {
    // Tested before before_value, so a refused number leaves no stray comma and after_key_ stays
    // set, and the caller can write another value instead.
    if (!(v == v) || v == __builtin_inf() || v == -__builtin_inf()) return false;
    before_value();
    text::append_json_float(out_, v);
    return true;
}

void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

}  // namespace common::json
