// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

// Whether `bytes` is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// A copy with each invalid sequence replaced by U+FFFD (maximal subparts, as
// the Unicode standard recommends and Python's errors="replace" does).
std::string lossy_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at `i` (1 to 4), or 0 when the
// bytes there are not well formed.
std::size_t sequence_length(std::string_view s, std::size_t i);

}  // namespace common::text
