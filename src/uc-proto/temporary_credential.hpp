// The temporary-credential reply read from a parsed JSON value (the road of
// the temporary-credential flows; every other reply is read from its text).
#pragma once

#include "common/json/error.hpp"
#include "uc-proto/json_value.hpp"
#include "uc/uc/temporary_credentials/v1/temporary_credentials.gen.hpp"

namespace uc_proto {

// Reads a TemporaryCredential from `value` (see value_reader.hpp for the
// rules). Errors carry no position.
common::json::Result<temporary_credentials::v1::TemporaryCredential> temporary_credential_from_value(
    const JsonValue& value);

}  // namespace uc_proto
