// Texts of the transport: durations ("180s", "100ms", "1.5µs"), HTTP statuses
// with their reason phrases ("404 Not Found"), and the shortest text of a
// 32-bit float ("0.1").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dezudad_http {

using Duration = std::chrono::nanoseconds;

// The largest of s, ms, µs and ns in which the whole part is not zero (ns for
// zero), the fraction with trailing zeros dropped: 181.002s, 100ms, 0ns.
std::string format_duration(Duration d);
void append_duration(std::string& out, Duration d);

// The standard reason phrase of a status, or nullptr when it has none.
const char* reason_phrase(uint16_t status);

// "404 Not Found"; a status without a phrase shows "<unknown status code>".
std::string format_status(uint16_t status);
void append_status(std::string& out, uint16_t status);

// The shortest decimal text that reads back to the same 32-bit float, never
// in exponent form ("0.1", "15", "0.123456").
std::string format_f32(float value);

}  // namespace dezudad_http
