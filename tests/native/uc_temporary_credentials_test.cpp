// Golden tests of the temporary-credential messages: the reply read from
// text and from a parsed value, the request writers and the debug text.
#include <gtest/gtest.h>

#include "common/model/enums.hpp"
#include "uc-proto/json_value.hpp"
#include "uc-proto/temporary_credential.hpp"
#include "uc_golden.hpp"

namespace {

using uc_golden::check_reads;
namespace m = common::model;
using namespace temporary_credentials::v1;

// The parsed-value road: "json:<canonical>" or "error:<text>".
std::string from_value(std::string_view body) {
    // Works in two stages, and the prefix of the result tells which one failed: `parse:` for text
    // that is not JSON, `error:` for JSON that does not fit the message.
    auto v = uc_proto::parse_json_value(body);
    if (!v) return "parse:" + v.error().text();
    auto r = uc_proto::temporary_credential_from_value(v.value());
    // These errors carry no line and column, unlike those of the text reader, since the message is
    // built from a value already parsed.
    if (!r) return "error:" + r.error().text();
    return "json:" + m::to_json(r.value());
}

TEST(UcTemporaryCredentials, ReadFromParsedValue) {
    // Fields of TemporaryCredential may repeat, and the later occurrence wins across spellings: 5
    // then "7" gives "7", and the reverse order gives "5". Inside a nested kind the same
    // repetition is a duplicate-field error. A member's value is read before the oneof is checked,
    // so `azure_aad` followed by a `gcp_oauth_token` of 5 reports the wrong type, not two members
    // set.
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"{}", "json:{}"},
        {R"({"expirationTime":5,"expiration_time":"7"})", R"(json:{"expiration_time":"7"})"},
        {R"({"expiration_time":"7","expirationTime":5})", R"(json:{"expiration_time":"5"})"},
        {R"({"expiration_time":null})", "json:{}"},
        {R"({"expiration_time":"12","url":"u","url":"v"})", R"(json:{"expiration_time":"12","url":"v"})"},
        {R"({"expiration_time":true})",
         "error:invalid type: boolean `true`, expected an i64 as a quoted decimal string, integer, float, or null"},
        {R"({"expiration_time":1.5})",
         "error:invalid value: floating point `1.5`, expected an i64 as a quoted decimal string, integer, float, or null"},
        {R"({"url":5})", "error:invalid type: integer `5`, expected a string or null"},
        {R"({"aws_temp_credentials":null,"azureAad":{"aadToken":"t"}})", R"(json:{"azure_aad":{"aad_token":"t"}})"},
        {R"({"azure_aad":{},"azureAad":{}})", "error:multiple oneof fields set for 'credentials'"},
        {R"({"gcp_oauth_token":{},"r2_temp_credentials":{}})", "error:multiple oneof fields set for 'credentials'"},
        {R"({"azure_aad":{},"gcp_oauth_token":5})", "error:invalid type: integer `5`, expected struct GcpOauthToken"},
        {R"({"r2_temp_credentials":["a","b"]})",
         R"(json:{"r2_temp_credentials":{"access_key_id":"a","secret_access_key":"b"}})"},
        {R"({"r2_temp_credentials":["a","b","c","d"]})",
         "error:invalid length 4, expected fewer elements in array"},
        {R"({"aws_temp_credentials":{"access_key_id":"a","accessKeyId":"b"}})",
         "error:duplicate field `access_key_id`"},
        {R"({"aws_temp_credentials":{"accessPoint":"p","region":"r"}})",
         R"(json:{"aws_temp_credentials":{"access_point":"p"}})"},
        {R"({"gcp_oauth_token":"x"})", "error:invalid type: string \"x\", expected struct GcpOauthToken"},
        {"[]", "error:invalid type: sequence, expected struct TemporaryCredential"},
        {R"({"credentials":{"azure_aad":{}}})", "json:{}"},
        {R"({"gcp_oauth_token":[]})", R"(json:{"gcp_oauth_token":{}})"},
        {R"({"gcp_oauth_token":{"oauth_token":null}})", R"(json:{"gcp_oauth_token":{}})"},
        {"{", "parse:EOF while parsing an object at line 1 column 1"},
    };
    // The input is appended to the failure message, as the rows have no labels.
    for (const auto& c : cases) EXPECT_EQ(from_value(c.body), c.want) << c.body;
}

// The reply of a credential request: parsed, null kinds pruned, then read.
std::string from_reply(std::string_view body) {
    // Parsing happens inside this call, so syntax errors and misfitting values both come back
    // under `error:`, without the separate `parse:` prefix used above.
    auto r = uc_proto::temporary_credential_from_reply(body);
    if (!r) return "error:" + r.error().text();
    return "json:" + m::to_json(r.value());
}

// A long object (past the size where repeated names are found by an index).
std::string long_object(std::string_view tail) {
    std::string body = "{";
    // Adds the members k0 to k39, each followed by a comma. The tail must therefore hold at least
    // one member and must not end in a comma, or the object would not be valid JSON.
    for (int i = 0; i < 40; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    body += tail;
    body += "}";
    return body;
}

TEST(UcTemporaryCredentials, ReadTheReplyOfACredentialRequest) {
    // Repeated names are merged before the message is read, which changes several outcomes. A
    // `url` of 5 followed by "v" raises no type error, because the 5 is already gone. With
    // `expirationTime` 5, `expiration_time` "7" and `expirationTime` 9, the 9 moves into first
    // place, so "7" is read last and wins. Merging also reaches nested objects: `oauth_token`
    // given twice yields "b" instead of a duplicate error.
    struct Case {
        // An owning string, because `long_object` returns a temporary that a plain pointer would
        // outlive.
        std::string body;
        const char* want;
    } cases[] = {
        {R"({"azure_aad":null,"azureAad":{"aadToken":"t"}})", R"(json:{"azure_aad":{"aad_token":"t"}})"},
        // A repeated name keeps its first place and its last value.
        {R"({"azure_aad":{"aad_token":"t"},"url":"u","azure_aad":null})", R"(json:{"url":"u"})"},
        {R"({"url":5,"expiration_time":"1","url":"v"})", R"(json:{"expiration_time":"1","url":"v"})"},
        {R"({"expirationTime":5,"expiration_time":"7","expirationTime":9})", R"(json:{"expiration_time":"7"})"},
        {R"({"gcp_oauth_token":{"oauth_token":"a","oauth_token":"b"}})", R"(json:{"gcp_oauth_token":{"oauth_token":"b"}})"},
        {long_object(R"("aws_temp_credentials":{"access_key_id":"a"},"k3":1,"aws_temp_credentials":null)"), "json:{}"},
        {long_object(R"("url":"a","k39":null,"url":"b")"), R"(json:{"url":"b"})"},
        {R"({"gcp_oauth_token":{},"r2_temp_credentials":{}})", "error:multiple oneof fields set for 'credentials'"},
        {"null", "error:invalid type: null, expected struct TemporaryCredential"},
        {"{} x", "error:trailing characters at line 1 column 4"},
        {"", "error:EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_reply(c.body), c.want) << c.body;
}

TEST(UcTemporaryCredentials, PruningTouchesOnlyNullKindsAtTheTop) {
    // The input mixes null members that must go, in both accepted spellings, with lookalikes that
    // must stay: a null `url`, a name with different capitals, a name with a trailing blank, and
    // nulls one level down.
    auto v = uc_proto::parse_json_value(
        R"({"url":null,"aws_temp_credentials":null,"AWS_temp_credentials":null,"gcpOauthToken":null,)"
        R"("azure_aad":{"aad_token":null,"r2_temp_credentials":null},"azure_aad ":null})");
    // Stops the test if parsing failed, since the lines below use the parsed value.
    ASSERT_TRUE(v.ok());
    // Works in place on the parsed object; the remaining members keep their order, which the
    // comparison below relies on.
    uc_proto::prune_null_credentials(v.value());
    std::vector<std::string> keys;
    for (const auto& [k, value] : v.value().object) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "AWS_temp_credentials", "azure_aad", "azure_aad "}));
    // Index 2 is `azure_aad` after pruning. Both of its null members are still there, even the one
    // named like a credential kind, so pruning does not go below the top level.
    EXPECT_EQ(v.value().object[2].second.object.size(), 2u);
}

TEST(UcTemporaryCredentials, ReadFromText) {
    // Read straight from text, the message follows the same rules as from a parsed value: null
    // kinds are skipped, a later scalar wins, and an array is refused because of the oneof.
    // `expiration_time` is written first wherever it stood in the input, and the string "1e3" is
    // accepted as 1000.
    const auto* T = &TemporaryCredential_message_table;
    // The nested kind has no oneof and is stricter about repeats: the two spellings of
    // `oauth_token` clash. It may be given as an array, but it has a single field, so a second
    // element counts as trailing characters.
    const auto* G = &GcpOauthToken_message_table;
    check_reads({
        {T, R"({"url":"u","expiration_time":"12","aws_temp_credentials":{"access_key_id":"k","secret_access_key":"s","session_token":"t"}})",
         R"(json:{"expiration_time":"12","url":"u","aws_temp_credentials":{"access_key_id":"k","secret_access_key":"s","session_token":"t"}})"},
        {T, R"({"aws_temp_credentials":null,"azureAad":{"aad_token":"a"}})", R"(json:{"azure_aad":{"aad_token":"a"}})"},
        {T, R"({"aws_temp_credentials":null,"azure_aad":null})", "json:{}"},
        {T, R"({"azure_aad":{},"azureAad":{}})", "error:multiple oneof fields set for 'credentials' at line 1 column *"},
        {T, R"({"url":"a","url":"b","expirationTime":1,"expiration_time":2})", R"(json:{"expiration_time":"2","url":"b"})"},
        {T, R"({"credentials":{}})", "json:{}"},
        {T, R"({"gcp_oauth_token":["tok"]})", R"(json:{"gcp_oauth_token":{"oauth_token":"tok"}})"},
        {T, "[]", "error:invalid type: sequence, expected struct TemporaryCredential at line 1 column *"},
        {T, R"({"gcp_oauth_token":5})", "error:invalid type: integer `5`, expected struct GcpOauthToken at line 1 column *"},
        {T, R"({"expiration_time":"1e3"})", R"(json:{"expiration_time":"1000"})"},
        {T, R"({"expiration_time":1.5})",
         "error:invalid value: floating point `1.5`, expected an i64 as a quoted decimal string, integer, float, or "
         "null at line 1 column *"},
        {G, R"({"oauth_token":"a","oauthToken":"b"})", "error:duplicate field `oauth_token` at line 1 column *"},
        {G, R"(["a","b"])", "error:trailing characters at line 1 column *"},
    });
}

TEST(UcTemporaryCredentials, WritersAndDebugText) {
    // `dry_run` tracks presence: false is written when it was given, and nothing is written when
    // it was not.
    const auto* P = &GenerateTemporaryPathCredentialsRequest_message_table;
    // `version` is a 64-bit integer and comes out quoted. An operation of UNSPECIFIED is the
    // default and is dropped, while the unnamed number 9 is kept.
    const auto* MV = &GenerateTemporaryModelVersionCredentialsRequest_message_table;
    check_reads({
        {P, R"({"url":"s3://b","operation":"PATH_READ","dry_run":false})",
         R"(json:{"url":"s3://b","operation":"PATH_READ","dry_run":false})"},
        {P, R"({"url":"s3://b","operation":"PATH_READ"})", R"(json:{"url":"s3://b","operation":"PATH_READ"})"},
        {MV, R"({"version":3,"operation":"UNSPECIFIED"})", R"(json:{"version":"3"})"},
        {MV, R"({"operation":9})", R"(json:{"operation":9})"},
        {&GenerateTemporaryTableCredentialsRequest_message_table, "{}", "json:{}"},
    });
    // Each request type has its own nested Operation enum, and `value_name` returns the bare
    // enumerator name without the enclosing type.
    EXPECT_EQ(m::value_name(GenerateTemporaryVolumeCredentialsRequest::Operation::WRITE_VOLUME), "WRITE_VOLUME");
    EXPECT_EQ(m::value_name(GenerateTemporaryTableCredentialsRequest::Operation::UNSPECIFIED), "UNSPECIFIED");

    TemporaryCredential t;
    // `expiration_time` and `url` are plain fields here, so debug text shows 0 and "" where the
    // JSON of an empty credential is just `{}`.
    EXPECT_EQ(m::debug_text(t), R"(TemporaryCredential { expiration_time: 0, url: "", credentials: None })");
    // Selected by hand, so the number has to match the member filled next: 2 is `azure_aad`, and 3
    // below is `aws_temp_credentials`.
    t.credentials_case = 2;
    t.azure_aad.set(AzureAad{"tok", {}});
    EXPECT_EQ(m::debug_text(t),
              R"(TemporaryCredential { expiration_time: 0, url: "", credentials: Some(AzureAad(AzureAad { aad_token: "tok" })) })");
    // The Azure token from above is not cleared, yet the text must now show the AWS credentials:
    // printing follows `credentials_case`, not whichever members happen to be filled.
    t.credentials_case = 3;
    t.aws_temp_credentials.mut().secret_access_key = "secret";
    // `access_point` is printed between the two key fields, so the fragment fixes their order as
    // well as the wrapping in the member's name.
    EXPECT_NE(m::debug_text(t).find("Some(AwsTempCredentials(AwsTemporaryCredentials { access_key_id: \"\", "
                                    "access_point: \"\", secret_access_key: \"secret\""),
              std::string::npos);
}

}  // namespace
