// Golden tests of the share, recipient and provider messages.
#include <gtest/gtest.h>

#include "common/model/enums.hpp"
#include "uc/uc/providers/v1/providers.gen.hpp"
#include "uc/uc/recipients/v1/recipients.gen.hpp"
#include "uc/uc/shares/v1/shares.gen.hpp"
#include "uc_golden.hpp"

namespace {

using uc_golden::check_reads;
namespace m = common::model;

// The request writers are checked through the reader as well: each body is parsed and written
// again, so most rows expect their own input back, and the others show what the writer changes or
// drops.
TEST(UcSharesWriter, RequestBodies) {
    // `start_version` is a 64-bit integer and is written as a quoted string, 5 becoming "5".
    // `enable_cdf` tracks presence, so an explicit false is kept, and an enum number without a
    // name, here 5, stays a bare number.
    const auto* DO = &shares::v1::DataObject_message_table;
    const auto* DU = &shares::v1::DataObjectUpdate_message_table;
    // An empty `updates` list disappears from the output, whereas an empty nested message such as
    // `data_object` above is written as `{}`.
    const auto* US = &shares::v1::UpdateShareRequest_message_table;
    const auto* UP = &shares::v1::UpdatePermissionsRequest_message_table;
    check_reads({
        {DO, R"({"name":"t","data_object_type":"TABLE","history_data_sharing_status":"DISABLED","start_version":5})",
         R"(json:{"name":"t","data_object_type":"TABLE","history_data_sharing_status":"DISABLED","start_version":"5"})"},
        {DO, R"({"name":"t","enable_cdf":false})", R"(json:{"name":"t","enable_cdf":false})"},
        {DO, R"({"name":"t","data_object_type":5})", R"(json:{"name":"t","data_object_type":5})"},
        {DU, R"({"action":"ADD"})", R"(json:{"action":"ADD"})"},
        {DU, R"({"action":"ADD","data_object":{}})", R"(json:{"action":"ADD","data_object":{}})"},
        {US, R"({"name":"s","updates":[{"action":"ADD","data_object":{"name":"t","data_object_type":"TABLE"}}]})",
         R"(json:{"name":"s","updates":[{"action":"ADD","data_object":{"name":"t","data_object_type":"TABLE"}}]})"},
        {US, R"({"name":"s","updates":[]})", R"(json:{"name":"s"})"},
        {UP, R"({"name":"s","changes":[{"principal":"g","add":["x"],"remove":[]}],"omit_permissions_list":false})",
         R"(json:{"name":"s","changes":[{"principal":"g","add":["x"]}],"omit_permissions_list":false})"},
    });
    shares::v1::DataObjectUpdate a, b;
    // Setting an empty DataObject leaves the update equal to one that never had it, although the
    // two produce different JSON. Equality therefore cannot be used to tell whether the nested
    // message will be written.
    a.data_object.set(shares::v1::DataObject{});
    EXPECT_EQ(a, b);
    // One non-default field inside the nested message is enough to end that equality.
    a.data_object.mut().name = "t";
    EXPECT_NE(a, b);
    shares::v1::PermissionsChange c;
    c.principal = "g";
    c.add = {"x"};
    // Debug text prints the empty `remove` list, which the JSON writer omits, so the two formats
    // are pinned separately.
    EXPECT_EQ(m::debug_text(c), R"(PermissionsChange { principal: "g", add: ["x"], remove: [] })");
}

TEST(UcSharesReader, Records) {
    // A duplicate is reported at the end of the repeated key, before its value is read. In
    // `{"name":"a","name":"b"}` the second key ends at column 18. The camelCase spelling counts as
    // a repeat of the snake_case one, and a null in first place does not excuse it. Unknown fields
    // are skipped whole, however deeply nested.
    const auto* S = &shares::v1::Share_message_table;
    // The two enums fail in different ways. A bad `data_object_type` is reported as an unknown
    // name at the end of the string, column 28 for "volume". A bad `history_data_sharing_status`
    // is reported as an unknown variant one column past the string, so 36 for "ON". The status
    // also tracks presence: its number 0 is written as DISABLED, while null leaves it out.
    const auto* DO = &shares::v1::DataObject_message_table;
    const auto* GP = &shares::v1::GetPermissionsResponse_message_table;
    // Null in place of the whole list means an empty list, but null as an element is an error,
    // placed at the end of that null, column 30 here.
    const auto* UPR = &shares::v1::UpdatePermissionsResponse_message_table;
    check_reads({
        {S, "{}", "json:{}"},
        {S, "[]", "json:{}"},
        {S, R"({"name":"a","name":"b"})", "error:duplicate field `name` at line 1 column 18"},
        {S, R"({"created_at":1,"createdAt":2})", "error:duplicate field `created_at` at line 1 column 27"},
        {S, R"({"created_at":null,"createdAt":2})", "error:duplicate field `created_at` at line 1 column 30"},
        {S, R"({"objects":[{"name":"t","dataObjectType":"VOLUME"}]})",
         R"(json:{"objects":[{"name":"t","data_object_type":"VOLUME"}]})"},
        {S, R"({"objects":["t"]})", "error:invalid type: string \"t\", expected struct DataObject at line 1 column 15"},
        {S, R"({"objects":[null]})", "error:invalid type: null, expected struct DataObject at line 1 column 16"},
        {S, R"({"objects":null,"unknown":[{"deep":[1,{"x":null}]}]})", "json:{}"},
        {DO, R"({"history_data_sharing_status":"DISABLED"})", R"(json:{"history_data_sharing_status":"DISABLED"})"},
        {DO, R"({"history_data_sharing_status":null})", "json:{}"},
        {DO, R"({"history_data_sharing_status":0})", R"(json:{"history_data_sharing_status":"DISABLED"})"},
        {DO, R"({"historyDataSharingStatus":"ENABLED"})", R"(json:{"history_data_sharing_status":"ENABLED"})"},
        {DO, R"({"history_data_sharing_status":"ON"})",
         "error:unknown variant `ON`, there are no variants at line 1 column 36"},
        {DO, R"({"historyDataSharingStatus":"enabled"})",
         "error:unknown variant `enabled`, there are no variants at line 1 column 38"},
        {DO, R"({"data_object_type":10})", R"(json:{"data_object_type":"VOLUME"})"},
        {DO, R"({"data_object_type":7})", R"(json:{"data_object_type":7})"},
        {DO, R"({"data_object_type":"volume"})",
         "error:invalid value: string \"volume\", expected a known enum variant name at line 1 column 28"},
        {DO, R"({"enableCdf":null})", "json:{}"},
        {DO, R"({"partitions":[null]})", "error:invalid type: null, expected a string at line 1 column 19"},
        {GP, R"({"privilegeAssignments":[{"principal":"g","privileges":["x"]}],"nextPageToken":"n"})",
         R"(json:{"privilege_assignments":[{"principal":"g","privileges":["x"]}],"next_page_token":"n"})"},
        {UPR, R"({"privilegeAssignments":null})", "json:{}"},
        {UPR, R"({"privilege_assignments":[null]})",
         "error:invalid type: null, expected struct PrivilegeAssignment at line 1 column 30"},
    });
}

// Besides the round trips, these rows fix how strictly enum values and field names are matched,
// and where create and update requests differ on empty values.
TEST(UcRecipientsProviders, WritersReadersDebug) {
    // Field names must match exactly, so `Created_at`, `created-at` and a name with a trailing
    // space are unknown and ignored. An enum takes its name or an integer: the quoted "1" is
    // looked up as a name and fails, 1.0 is refused as a float, and 2147483648 is one more than an
    // i32 can hold.
    const auto* R = &recipients::v1::Recipient_message_table;
    // A 64-bit integer is more lenient than an enum: 5, 5.0 and "5" are all read as 5 and written
    // as "5".
    const auto* RT = &recipients::v1::RecipientToken_message_table;
    // An empty `owner` is dropped on create, yet `expiration_time` tracks presence, so an explicit
    // 0 is written as "0".
    const auto* CR = &recipients::v1::CreateRecipientRequest_message_table;
    // Here `owner` tracks presence, so the empty string that the create request drops is written.
    const auto* UR = &recipients::v1::UpdateRecipientRequest_message_table;
    // The unspecified value is accepted as the number 0, and is then left out of the output, but
    // its name is refused as unknown.
    const auto* P = &providers::v1::Provider_message_table;
    const auto* UPV = &providers::v1::UpdateProviderRequest_message_table;
    check_reads({
        {R, R"({"authenticationType":"TOKEN"})", R"(json:{"authentication_type":"TOKEN"})"},
        {R, R"({"AuthenticationType":"TOKEN"})", "json:{}"},
        {R, R"({"created_at":1,"createdAt":2})", "error:duplicate field `created_at` at line 1 column 27"},
        {R, R"({"Created_at":1,"created-at":2,"created_at ":3})", "json:{}"},
        {R, R"({"authentication_type":1,"name":"n"})", R"(json:{"name":"n","authentication_type":"TOKEN"})"},
        {R, R"({"authentication_type":"token"})",
         "error:invalid value: string \"token\", expected a known enum variant name at line 1 column 30"},
        {R, R"({"authentication_type":"1"})",
         "error:invalid value: string \"1\", expected a known enum variant name at line 1 column 26"},
        {R, R"({"authentication_type":1.0})",
         "error:invalid type: floating point `1.0`, expected a protobuf enum name string, integer value, or null at "
         "line 1 column 26"},
        {R, R"({"authentication_type":2147483648})",
         "error:invalid value: integer `2147483648`, expected an integer in i32 range at line 1 column 33"},
        {R, R"({"authentication_type":null})", "json:{}"},
        {RT, R"({"expiration_time":5})", R"(json:{"expiration_time":"5"})"},
        {RT, R"({"expiration_time":5.0})", R"(json:{"expiration_time":"5"})"},
        {RT, R"({"expiration_time":"5"})", R"(json:{"expiration_time":"5"})"},
        {RT, R"({"expiration_time":null})", "json:{}"},
        {CR, R"({"name":"r","owner":""})", R"(json:{"name":"r"})"},
        {UR, R"({"name":"r","owner":""})", R"(json:{"name":"r","owner":""})"},
        {CR, R"({"expiration_time":0})", R"(json:{"expiration_time":"0"})"},
        {CR, R"({"authentication_type":5})", R"(json:{"authentication_type":5})"},
        {P, R"({"authentication_type":"AUTHENTICATION_TYPE_UNSPECIFIED"})",
         "error:invalid value: string \"AUTHENTICATION_TYPE_UNSPECIFIED\", expected a known enum variant name at "
         "line 1 column 56"},
        {P, R"({"authentication_type":0,"Name":"x"})", "json:{}"},
        {P, R"({"authentication_type":"TOKEN","properties":{"a":"b"}})",
         R"(json:{"authentication_type":"TOKEN","properties":{"a":"b"}})"},
        {UPV, R"({"name":"p"})", R"(json:{"name":"p"})"},
        {UPV, "{}", "json:{}"},
    });
    recipients::v1::Recipient r;
    // 5 has no enumerator in AuthenticationType; the open enum keeps the raw number instead of
    // falling back to a default.
    r.authentication_type = m::from_number<recipients::v1::AuthenticationType>(5);
    // Only the fragment is searched for, so changes to other fields of Recipient do not break this
    // check.
    EXPECT_NE(m::debug_text(r).find("authentication_type: Unknown(5)"), std::string::npos);
}

}  // namespace
