// Exact decimal integer texts, as integer fields accept them inside JSON
// strings: "12", "+12", "007", "1.2e1", "120e-1", "12.000", ".12e2" all read
// as 12; "1.5", "1e-1", "12e", "", " 12", "0x0C" are not whole numbers.
#pragma once

#include <optional>
#include <string_view>

namespace common::text {

// First as a plain integer (optional sign, ASCII digits, in 128-bit range);
// otherwise as an exact decimal (optional sign, digits with at most one ".",
// at least one digit, optional exponent "e"/"E" with optional sign and at
// least one digit, fitting 64 bits). Trailing fraction zeros are dropped; the
// scaled value must be whole and every intermediate must fit 128 bits. All
// zero digits give 0 whatever the exponent.
std::optional<__int128> parse_exact_integer(std::string_view text);

}  // namespace common::text
