// The URL Standard's host parser (internal to the URL code).
#pragma once

#include <string>
#include <string_view>

#include "common/url/url.hpp"

namespace common::url::detail {

struct ParsedHost {
    HostKind kind = HostKind::Empty;
    std::string text;  // the serialized host
};

// Parses a host; `special` selects the domain road, otherwise an opaque host.
Result<ParsedHost, ParseError> parse_host(std::string_view input, bool special);

bool is_forbidden_host_code_point(unsigned char c);

}  // namespace common::url::detail
