// The temporary-credential reply read from a parsed JSON value (the road of
// the temporary-credential flows; every other reply is read from its text).
#pragma once

#include <string_view>

#include "common/json/error.hpp"
#include "uc-proto/json_value.hpp"
#include "uc/uc/temporary_credentials/v1/temporary_credentials.gen.hpp"

namespace uc_proto {

// Reads a TemporaryCredential from `value` (see value_reader.hpp for the
// rules). Errors carry no position.
common::json::Result<temporary_credentials::v1::TemporaryCredential> temporary_credential_from_value(
    const JsonValue& value);

// The reply of a credential request: the body parsed as one JSON value
// (positioned errors), then, when it is an object, its top-level members
// that name a credential kind (either spelling) and hold null removed, then
// read by `temporary_credential_from_value`.
common::json::Result<temporary_credentials::v1::TemporaryCredential> temporary_credential_from_reply(
    std::string_view body);

// Removes the top-level members of an object that name a credential kind
// ("aws_temp_credentials", "awsTempCredentials", ...: exact bytes) and hold
// null. Any other value, and everything nested, stays as it is.
void prune_null_credentials(JsonValue& value);

}  // namespace uc_proto
