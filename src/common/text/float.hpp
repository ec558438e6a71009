// Decimal texts of doubles in the forms the families print. All use the
// shortest digits that read back to the same double.
#pragma once

#include <string>
#include <string_view>

namespace common::text {

// The JSON and error-message form: plain notation with at least one digit
// after the point when 1e-5 <= |v| < 1e16 or v is zero ("100.0", "0.001",
// "-0.0"); otherwise scientific with an explicit exponent sign ("1e+20",
// "1.5e-7"). Non-finite values give "NaN", "inf", "-inf".
std::string format_json_float(double v);
void append_json_float(std::string& out, double v);

// The debug form: scientific without "+" when |v| >= 1e16 or 0 < |v| < 1e-4
// ("1e16", "1.5e-7", "-2e20"); otherwise plain with at least one digit after
// the point ("1.0", "0.0001", "-0.0"); "NaN", "inf", "-inf".
std::string format_debug_float(double v);
void append_debug_float(std::string& out, double v);

}  // namespace common::text
