/*
 * Turns a credential reply into its message in three steps: the body becomes a JSON tree, null
 * credential members are taken out of it, and the generated message table guides the reading of
 * what is left. The first step that fails ends the run.
 */
#include "uc-proto/temporary_credential.hpp"

#include <algorithm>
#include <iterator>

#include "uc-proto/value_reader.hpp"

namespace uc_proto {
namespace {

// The members of the oneof `credentials`, each under both of its keys.
constexpr std::string_view kCredentialKeys[] = {
    "azure_user_delegation_sas", "azureUserDelegationSas", "azure_aad",       "azureAad",
    "aws_temp_credentials",      "awsTempCredentials",     "gcp_oauth_token", "gcpOauthToken",
    "r2_temp_credentials",       "r2TempCredentials",
};

bool is_credential_key(std::string_view key) {
    return std::find(std::begin(kCredentialKeys), std::end(kCredentialKeys), key) != std::end(kCredentialKeys);
}

}  // namespace

common::json::Result<temporary_credentials::v1::TemporaryCredential> temporary_credential_from_value(
    const JsonValue& value) {
    temporary_credentials::v1::TemporaryCredential out;
    common::json::Error error;
    // The message is filled in place and may be partly written on failure, when it is dropped.
    if (!read_message_from_value(value, &out, temporary_credentials::v1::TemporaryCredential_message_table, error)) {
        return common::Err{std::move(error)};
    }
    return out;
}

void prune_null_credentials(JsonValue& value) {
    // Other values are left for the message reader, which refuses them with its own error.
    if (value.type != JsonValue::Type::object) return;
    // The remaining members keep their order, on which the later-entry-wins rule depends. A null
    // under any other key stays and is handled by the reader.
    std::erase_if(value.object, [](const auto& member) {
        return member.second.type == JsonValue::Type::null && is_credential_key(member.first);
    });
}

common::json::Result<temporary_credentials::v1::TemporaryCredential> temporary_credential_from_reply(
    std::string_view body) {
    auto parsed = parse_json_value(body);
    if (!parsed) return common::Err{std::move(parsed).error()};
    prune_null_credentials(parsed.value());
    return temporary_credential_from_value(parsed.value());
}

}  // namespace uc_proto
