// The catalog's error reply body: {"error_code": "...", "message": "..."}
// (also "errorCode"), or the two texts as a two-element array.
#pragma once

#include <string>
#include <string_view>

#include "common/json/error.hpp"
#include "uc/uc/error/error.gen.hpp"

namespace uc_proto {

using ApiErrorBody = uc_client::error::ApiErrorBody;

// Reads a whole reply body: one record, then only whitespace. Both fields
// are required JSON strings (null is refused); a repeated field is an error.
common::json::Result<ApiErrorBody> api_error_body_from_slice(std::string_view body);

}  // namespace uc_proto
