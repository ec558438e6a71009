// RFC 3339 timestamps as the protobuf JSON form writes and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

inline constexpr std::int64_t kMinTimestampSeconds = -62135596800;   // 0001-01-01T00:00:00Z
inline constexpr std::int64_t kMaxTimestampSeconds = 253402300799;   // 9999-12-31T23:59:59Z

struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    bool operator==(const Timestamp&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z". On a value out of range
// returns false and sets `error` to "invalid Timestamp: nanos {} is outside
// [0, 999999999]" or "invalid Timestamp: seconds {} is outside [{}, {}]"
// (nanos checked first); nothing is appended then.
bool append_rfc3339(std::string& out, const Timestamp& ts, std::string& error);

// Reads the strict form: ASCII, "YYYY-MM-DD", upper-case "T",
// "HH:MM:SS", optional "." and 1-9 digits, then "Z" or "+HH:MM"/"-HH:MM";
// a valid Gregorian date, no leap second, result within years 1..9999.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace common::text
