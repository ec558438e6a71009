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

}  // namespace common::text
