#include "uc-proto/temporary_credential.hpp"

#include "uc-proto/value_reader.hpp"

namespace uc_proto {

common::json::Result<temporary_credentials::v1::TemporaryCredential> temporary_credential_from_value(
    const JsonValue& value) {
    temporary_credentials::v1::TemporaryCredential out;
    common::json::Error error;
    if (!read_message_from_value(value, &out, temporary_credentials::v1::TemporaryCredential_message_table, error)) {
        return error;
    }
    return out;
}

}  // namespace uc_proto
