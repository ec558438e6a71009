// Code point range tables generated at build time from the Unicode character
// database (see gen_unicode_tables.py); used by the debug-string escaping.
#pragma once

#include <cstddef>

namespace common::debug::unicode {

struct Range {
    char32_t lo;
    char32_t hi;
};

extern const Range kNotPrintable[];
extern const std::size_t kNotPrintableCount;
extern const Range kGraphemeExtend[];
extern const std::size_t kGraphemeExtendCount;

}  // namespace common::debug::unicode
