// Golden tests of credentials, connections and external locations,
// including the redaction of their secrets in debug texts.
#include <gtest/gtest.h>

#include "common/model/enums.hpp"
#include "uc/uc/connections/v1/connections.gen.hpp"
#include "uc/uc/credentials/v1/credentials.gen.hpp"
#include "uc/uc/external_locations/v1/external_locations.gen.hpp"
#include "uc_golden.hpp"

namespace {

using uc_golden::check_reads;
namespace m = common::model;
using namespace credentials::v1;

// Each row reads a body through one message's table and pins the canonical form or the error text.
// The rows fix the key rules: a field answers to its snake_case and lowerCamelCase names, while
// another spelling such as `AwsIamRole` is skipped as unknown. In Credential a field given twice
// is refused even when the two spellings differ or the first value is null.
TEST(UcCredentials, Readers) {
    const auto* C = &Credential_message_table;
    // This message has a oneof group, `credential`, and its rows differ from the others for that
    // reason. A repeated plain field is replaced by the later value, so `directory_id` "a" then
    // "b" gives "b", and a later null clears it. A second non-null group member is refused, even
    // the same member under its other key. A null member does not occupy the group, but an empty
    // string does. An array body is refused outright.
    const auto* SP = &AzureServicePrincipal_message_table;
    // Without a oneof group a message can also be read from an array, whose elements fill the
    // fields in table order. A short array leaves the rest unset: `["n"]` sets only
    // `account_name`.
    const auto* SK = &AzureStorageKey_message_table;
    const auto* AWS = &AwsIamRoleConfig_message_table;
    const auto* GCP = &ZivaravedeGcpServiceAccount_message_table;
    const auto* MI = &AzureManagedIdentity_message_table;
    // A null list reads as an empty list and is then left out, but a null element inside the list
    // is an error.
    const auto* LC = &ListCredentialsResponse_message_table;
    check_reads({
        {C, "{}", "json:{}"},
        {C, "[]", "json:{}"},
        {C, R"({"awsIamRole":{"roleArn":"r"},"AwsIamRole":{"role_arn":"x"}})", R"(json:{"aws_iam_role":{"role_arn":"r"}})"},
        {C, R"({"usedForManagedStorage":true})", R"(json:{"used_for_managed_storage":true})"},
        {C, R"({"readOnly":true,"read_only":true})", "error:duplicate field `read_only` at line 1 column *"},
        {C, R"({"read_only":null,"read_only":true})", "error:duplicate field `read_only` at line 1 column *"},
        {C, R"({"azure_managed_identity":{},"awsIamRole":{},"azure_service_principal":null})",
         R"(json:{"azure_managed_identity":{},"aws_iam_role":{}})"},
        {C, R"({"purpose":"SERVICE"})", R"(json:{"purpose":"SERVICE"})"},
        {C, R"({"purpose":7})", R"(json:{"purpose":7})"},
        {C, R"({"purpose":"storage"})",
         "error:invalid value: string \"storage\", expected a known enum variant name at line 1 column *"},
        {C, R"({"created_at":"42"})", R"(json:{"created_at":"42"})"},
        {C, R"({"created_at":42,"name":"n"})", R"(json:{"name":"n","created_at":"42"})"},
        {C, R"(["n"])", R"(json:{"name":"n"})"},
        {C, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]", "error:invalid type: integer `1`, expected a string or null at line 1 column *"},
        {LC, R"({"credentials":null})", "json:{}"},
        {LC, R"({"credentials":[null]})", "error:invalid type: null, expected struct Credential at line 1 column *"},
        {SP, R"({"client_secret":"a","federated_token_file":"b"})",
         "error:multiple oneof fields set for 'credential' at line 1 column *"},
        {SP, R"({"clientSecret":"a","client_secret":"b"})",
         "error:multiple oneof fields set for 'credential' at line 1 column *"},
        {SP, R"({"client_secret":null,"federatedTokenFile":"f"})", R"(json:{"federated_token_file":"f"})"},
        {SP, R"({"client_secret":"s","federated_token_file":null})", R"(json:{"client_secret":"s"})"},
        {SP, R"({"client_secret":null})", "json:{}"},
        {SP, R"({"directory_id":"a","directoryId":"b"})", R"(json:{"directory_id":"b"})"},
        {SP, R"({"directory_id":"a","directory_id":null})", "json:{}"},
        {SP, R"({"client_secret":"","federated_token_file":"f"})",
         "error:multiple oneof fields set for 'credential' at line 1 column *"},
        {SP, R"({"client_secret":5})", "error:invalid type: integer `5`, expected a string at line 1 column *"},
        {SP, "[]", "error:invalid type: sequence, expected struct AzureServicePrincipal at line 1 column *"},
        {SP, R"("x")", "error:invalid type: string \"x\", expected struct AzureServicePrincipal at line 1 column *"},
        {SP, R"({"x":[1],"directory_id":"d"})", R"(json:{"directory_id":"d"})"},
        {SK, R"(["n","k"])", R"(json:{"account_name":"n","account_key":"k"})"},
        {SK, R"(["n"])", R"(json:{"account_name":"n"})"},
        {AWS, R"({"roleArn":"r","region":null})", R"(json:{"role_arn":"r"})"},
        {GCP, R"({"email":"a","email":"a"})", "error:duplicate field `email` at line 1 column *"},
        {MI, R"({"accessConnectorId":"a","access_connector_id":"a"})",
         "error:duplicate field `access_connector_id` at line 1 column *"},
    });
}

// The first half pins which values the JSON writer leaves out, the second what debug texts hide.
// Redaction applies to debug texts only: equality and JSON still see the real values, so a change
// to one must not leak into the others.
TEST(UcCredentials, WritersAndRedaction) {
    const auto* CCR = &CreateCredentialRequest_message_table;
    const auto* UCR = &UpdateCredentialRequest_message_table;
    // Plain fields at their default are dropped, while fields that track presence are written even
    // when empty. So `account_key` "" vanishes but the oneof member `client_secret` "" stays, and
    // an optional `skip_validation` false is written. An undeclared enum number such as 7 is kept
    // as a number, and a present but empty nested message is written as `{}`.
    check_reads({
        {CCR, R"({"purpose":"PURPOSE_UNSPECIFIED"})", "json:{}"},
        {CCR, R"({"purpose":7})", R"(json:{"purpose":7})"},
        {CCR, R"({"aws_iam_role":{}})", R"(json:{"aws_iam_role":{}})"},
        {UCR, R"({"skip_validation":false,"force":null})", R"(json:{"skip_validation":false})"},
        {&AzureStorageKey_message_table, R"({"account_key":""})", "json:{}"},
        {&AzureServicePrincipal_message_table, R"({"client_secret":""})", R"(json:{"client_secret":""})"},
    });

    // The two credentials differ in all five nested credential messages, yet must give the same
    // debug text. This proves that the text reveals neither the content of such a field nor
    // whether it is set at all.
    Credential unset, set;
    set.azure_service_principal.set(AzureServicePrincipal{});
    // This is the one nested message given a value, so the comparison covers hidden content as
    // well as hidden presence. `mut()` gives a message to write into without an earlier `set()`.
    set.azure_managed_identity.mut().access_connector_id = "x";
    set.azure_storage_key.set(AzureStorageKey{});
    set.aws_iam_role.set(AwsIamRoleConfig{});
    set.zivaravede_gcp_service_account.set(ZivaravedeGcpServiceAccount{});
    std::string text = m::debug_text(unset);
    EXPECT_EQ(text, m::debug_text(set));
    std::size_t count = 0;
    // Restarting one character after each hit cannot count a marker twice, because `[REDACTED]`
    // contains its opening bracket only once.
    for (std::size_t at = text.find("[REDACTED]"); at != std::string::npos; at = text.find("[REDACTED]", at + 1)) ++count;
    // One marker for each of the five fields set above. A new secret field in Credential that is
    // redacted too would raise this number.
    EXPECT_EQ(count, 5u);
    // Equality must look past the redaction. Keep the non-empty "x" above: the functions test
    // shows that an unset nested message can compare equal to an empty one, so presence alone may
    // not separate the two.
    EXPECT_NE(unset, set);

    AzureStorageKey key;
    // The key was never assigned, and the marker appears all the same, so the text does not tell
    // an empty secret from a real one.
    EXPECT_NE(m::debug_text(key).find("account_key: [REDACTED]"), std::string::npos);
    AwsIamRoleConfig aws;
    aws.access_key_id = "AKIA";
    // The secret is set to an empty string while `session_token` is left alone. Both must show the
    // same marker, and the single search string below also pins that the two fields stand next to
    // each other in this order.
    aws.secret_access_key = "";
    EXPECT_NE(m::debug_text(aws).find("secret_access_key: [REDACTED], session_token: [REDACTED]"), std::string::npos);
    // Redaction is decided field by field: the access key id is printed, in quotes, beside its two
    // hidden neighbours.
    EXPECT_NE(m::debug_text(aws).find("\"AKIA\""), std::string::npos);

    AzureServicePrincipal sp;
    // Unlike the nested messages of Credential, the oneof group does show whether it is set:
    // `None` here, and the name of the chosen member further down.
    EXPECT_NE(m::debug_text(sp).find("credential: None"), std::string::npos);
    // The case number selects the member, and the member's value is stored separately, so both are
    // assigned. Here 1 stands for `client_secret` and 2 for `federated_token_file`.
    sp.credential_case = 1;
    sp.client_secret = "hunter2";
    EXPECT_NE(m::debug_text(sp).find("credential: Some(ClientSecret([REDACTED]))"), std::string::npos);
    // The marker alone would not prove that the value is absent, so the whole text is searched for
    // it.
    EXPECT_EQ(m::debug_text(sp).find("hunter2"), std::string::npos);
    EXPECT_EQ(m::to_json(sp), R"({"client_secret":"hunter2"})");  // bodies carry secrets in full
    // Only the case number moves the group to the other member; these lines do not clear
    // `client_secret`. The token file path is not redacted and appears in full.
    sp.credential_case = 2;
    sp.federated_token_file = "/var/t";
    EXPECT_NE(m::debug_text(sp).find("credential: Some(FederatedTokenFile(\"/var/t\"))"), std::string::npos);
}

// Covers connections together with external locations, then the lookups of the open enum
// ConnectionType, and last the redaction of connection secrets.
TEST(UcConnections, ReadersWritersAndEnum) {
    using namespace connections::v1;
    // Enum values are read by exact name or by number and written by name when the number is
    // declared: 17 comes back as "POSTGRESQL" and 1000 as "LANCEDB", but 1001 stays a number.
    // Repeated keys inside a map differ from repeated fields: the `options` entry "a" given as "1"
    // then "2" keeps "2", while a repeated `name` is an error.
    const auto* C = &Connection_message_table;
    // This row compares the debug text instead of JSON, which makes the defaults visible: a null
    // `expiration_time` reads as 0, and the empty `secret_options` map is redacted like a filled
    // one.
    const auto* T = &TemporaryConnectionCredentials_message_table;
    const auto* CC = &CreateConnectionRequest_message_table;
    // An empty list is left out, and a filled one keeps the order of its elements.
    const auto* UC = &UpdateConnectionRequest_message_table;
    const auto* G = &GenerateTemporaryConnectionCredentialsRequest_message_table;
    // Each list element is read by the rules of its own message, so an object and an array may be
    // mixed in one list, and a duplicate field inside an element fails the whole read.
    const auto* L = &ListConnectionsResponse_message_table;
    const auto* E = &external_locations::v1::ExternalLocation_message_table;
    // The same input `{"url":""}` is written back by the update request and dropped by the create
    // request below, because only the update tracks whether `url` was given. That lets an update
    // tell an empty value from an absent one.
    const auto* UE = &external_locations::v1::UpdateExternalLocationRequest_message_table;
    const auto* CE = &external_locations::v1::CreateExternalLocationRequest_message_table;
    check_reads({
        {C, "[]", "json:{}"},
        {C, R"({"secretOptions":{"a":"b"},"SecretOptions":{"c":"d"}})", R"(json:{"secret_options":{"a":"b"}})"},
        {C, R"({"connectionId":"a","connection_id":"b"})", "error:duplicate field `connection_id` at line 1 column *"},
        {C, R"({"name":"a","name":"a"})", "error:duplicate field `name` at line 1 column *"},
        {C, R"({"connection_type":"POSTGRESQL"})", R"(json:{"connection_type":"POSTGRESQL"})"},
        {C, R"({"connection_type":17})", R"(json:{"connection_type":"POSTGRESQL"})"},
        {C, R"({"connection_type":1000})", R"(json:{"connection_type":"LANCEDB"})"},
        {C, R"({"connection_type":1001})", R"(json:{"connection_type":1001})"},
        {C, R"({"connection_type":"lancedb"})",
         "error:invalid value: string \"lancedb\", expected a known enum variant name at line 1 column *"},
        {C, R"({"options":null,"properties":{}})", "json:{}"},
        {C, R"({"options":{"a":"1","a":"2"}})", R"(json:{"options":{"a":"2"}})"},
        {C, R"({"options":{"a":1}})", "error:invalid type: integer `1`, expected a string at line 1 column *"},
        {C, R"({"read_only":null,"full_name":null,"url":null})", "json:{}"},
        {C, R"(["n",null,"HTTP"])", R"(json:{"name":"n","connection_type":"HTTP"})"},
        {C, R"({"x":{"y":[{"z":[]}]},"name":"n"})", R"(json:{"name":"n"})"},
        {C, R"("c")", "error:invalid type: string \"c\", expected struct Connection at line 1 column *"},
        {L, R"({"connections":null,"nextPageToken":"t"})", R"(json:{"next_page_token":"t"})"},
        {L, R"({"connections":[{"name":"a"},["b"]]})", R"(json:{"connections":[{"name":"a"},{"name":"b"}]})"},
        {L, R"({"connections":[{"name":"a"},{"name":"b","name":"c"}]})", "error:duplicate field `name` at line 1 column *"},
        {T, R"({"expiration_time":null})", "debug:TemporaryConnectionCredentials { connection_type: CONNECTION_TYPE_UNSPECIFIED, options: {}, "
                                         "secret_options: [REDACTED], expiration_time: 0 }"},
        {CC, R"({"name":"c","connection_type":"CONNECTION_TYPE_UNSPECIFIED","options":{},"properties":{}})",
         R"(json:{"name":"c"})"},
        {CC, R"({"connection_type":"LANCEDB"})", R"(json:{"connection_type":"LANCEDB"})"},
        {UC, R"({"option_keys_to_remove":[]})", "json:{}"},
        {UC, R"({"option_keys_to_remove":["b","a"]})", R"(json:{"option_keys_to_remove":["b","a"]})"},
        {G, R"({"name":""})", "json:{}"},
        {E, R"({"externalLocationId":"x"})", R"(json:{"external_location_id":"x"})"},
        {E, R"({"credential_id":null,"external_location_id":null,"read_only":null,"browse_only":null})", "json:{}"},
        {E, R"({"browse_only":false})", R"(json:{"browse_only":false})"},
        {E, R"({"readOnly":true,"read_only":true})", "error:duplicate field `read_only` at line 1 column *"},
        {E, R"(["n","u","c",true])", R"(json:{"name":"n","url":"u","credential_name":"c","read_only":true})"},
        {UE, R"({"url":""})", R"(json:{"url":""})"},
        {CE, R"({"url":""})", "json:{}"},
    });

    EXPECT_EQ(m::known(m::from_number<ConnectionType>(29)), ConnectionType::ZENDESK);
    // The declared numbers have a gap, since 29 and 1000 are known but 30 and 999 are not, so a
    // check against the smallest and largest number would not do. `from_number` accepts such
    // numbers and `is_known` tells them apart.
    for (int n : {30, 999, -1}) EXPECT_FALSE(m::is_known(m::from_number<ConnectionType>(n))) << n;
    EXPECT_EQ(m::from_value_name<ConnectionType>("ZIVARAVEDE"), ConnectionType::ZIVARAVEDE);
    // Names match only in full and in exact case. Surrounding spaces are not trimmed, and a number
    // written as text is not taken as an enum number.
    for (const char* bad : {"lancedb", "Lancedb", " LANCEDB", "LANCEDB ", "3"})
        EXPECT_FALSE(m::from_value_name<ConnectionType>(bad)) << bad;

    Connection a, b;
    b.secret_options = {{"k", "v"}};
    // The two connections differ only in `secret_options`, so the texts must match while equality
    // still tells them apart.
    EXPECT_EQ(m::debug_text(a), m::debug_text(b));
    EXPECT_NE(a, b);
    external_locations::v1::ExternalLocation loc;
    // Debug text names an unset optional field as `None`, where the JSON form leaves it out.
    EXPECT_NE(m::debug_text(loc).find("browse_only: None"), std::string::npos);
}

}  // namespace
