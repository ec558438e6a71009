// The few text-core services the model engines use: JSON string quoting and
// debug-string quoting. Kept in one place so the engines do not depend on
// the text core's headers directly.
#pragma once

#include <string>
#include <string_view>

namespace common::model::detail {

// Appends `s` as a JSON string (quotes and escapes included).
void append_json_string(std::string& out, std::string_view s);
// Appends `s` as a debug string (quotes and escapes included).
void append_debug_string(std::string& out, std::string_view s);

}  // namespace common::model::detail
