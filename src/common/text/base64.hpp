// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::text {

std::string base64_encode(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);
// Strict decoding of padded text; nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);
// Decoding of text broken into lines, as PEM writes it: white space (space,
// tab, CR, LF) is skipped wherever it is and the "=" padding may be left out.
// Appends the bytes to `out`; false, and `out` as it was, when the text is
// not base64 (another character, data after the padding, a lone last
// character).
bool append_base64_lines_decoded(std::string& out, std::string_view text);

}  // namespace common::text
