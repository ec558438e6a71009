// Golden tests of policies, tags, agents and agent skills.
#include <gtest/gtest.h>

#include "uc/uc/agent_skills/v0alpha1/agent_skills.gen.hpp"
#include "uc/uc/agents/v0alpha1/agents.gen.hpp"
#include "uc/uc/policies/v1/policies.gen.hpp"
#include "uc/uc/tags/v1/tags.gen.hpp"
#include "uc_golden.hpp"

namespace {

using uc_golden::check_reads;
namespace m = common::model;

// Each row names a message table, a JSON input and the expected outcome: `json:` is followed by
// the message written back in canonical form, `error:` by the reader's text. Reader and writer are
// therefore checked together, and a change in either one shows up here.
TEST(UcPolicies, ReadersAndWriters) {
    using namespace policies::v1;
    // PolicyInfo holds a oneof, and its rows differ from those of plain messages. A JSON array is
    // refused, a repeated scalar keeps the later value, so `name` "a" then "b" gives "b", and a
    // later null clears an earlier `created_at`. A null `row_filter` or `column_mask` does not
    // count as set, but a second non-null one fails. That error is placed at the closing brace of
    // the object: column 32 for the two empty filters, column 72 for the longer pairs.
    const auto* P = &PolicyInfo_message_table;
    // FunctionArg is little more than a oneof, so even `alias` given twice is reported as two
    // members set. An empty string still selects its member and is written back, and the oneof's
    // own name, `value`, is no key and is skipped.
    const auto* FA = &FunctionArg_message_table;
    // FunctionRef has no oneof, so the two spellings of `function_name` clash as a duplicate
    // field. The entries of its `using` list are FunctionArg and must be objects, which is why
    // `[["a"]]` fails, while a FunctionRef or MatchColumn may itself be given as an array of its
    // fields in order.
    const auto* FR = &FunctionRef_message_table;
    const auto* CP = &CreatePolicyRequest_message_table;
    check_reads({
        {P, "{}", "json:{}"},
        {P, "[]", "error:invalid type: sequence, expected struct PolicyInfo at line 1 column 0"},
        {P, R"({"row_filter":[]})", R"(json:{"row_filter":{}})"},
        {P, R"({"row_filter":["f",[{"alias":"c"}]]})", R"(json:{"row_filter":{"function_name":"f","using":[{"alias":"c"}]}})"},
        {P, R"({"match_columns":[["c","x > 0"]]})", R"(json:{"match_columns":[{"alias":"c","condition":"x > 0"}]})"},
        {P, R"({"row_filter":null,"column_mask":{"function_name":"m"}})", R"(json:{"column_mask":{"function_name":"m"}})"},
        {P, R"({"row_filter":{"function_name":"f"},"column_mask":null})", R"(json:{"row_filter":{"function_name":"f"}})"},
        {P, R"({"row_filter":{},"rowFilter":{}})", "error:multiple oneof fields set for 'function' at line 1 column 32"},
        {P, R"({"row_filter":{"function_name":"f"},"column_mask":{"function_name":"g"}})",
         "error:multiple oneof fields set for 'function' at line 1 column 72"},
        {P, R"({"column_mask":{"function_name":"g"},"row_filter":{"function_name":"f"}})",
         "error:multiple oneof fields set for 'function' at line 1 column 72"},
        {P, R"({"name":"a","name":"b"})", R"(json:{"name":"b"})"},
        {P, R"({"created_at":"5","createdAt":null})", "json:{}"},
        {P, R"({"to_principals":["x"],"toPrincipals":["y","z"]})", R"(json:{"to_principals":["y","z"]})"},
        {P, R"({"function":{"row_filter":{}},"RowFilter":{},"rowfilter":{},"row-filter":{}})", "json:{}"},
        {P, R"({"onSecurableFullname":"c.s.t","policyType":"POLICY_TYPE_COLUMN_MASK","columnMask":{}})",
         R"(json:{"on_securable_fullname":"c.s.t","policy_type":"POLICY_TYPE_COLUMN_MASK","column_mask":{}})"},
        {P, R"({"policy_type":1,"row_filter":{}})", R"(json:{"policy_type":"POLICY_TYPE_ROW_FILTER","row_filter":{}})"},
        {P, R"({"policy_type":5})", R"(json:{"policy_type":5})"},
        {P, R"({"to_principals":[null]})", "error:invalid type: null, expected a string at line 1 column *"},
        {P, R"({"match_columns":[null]})", "error:invalid type: null, expected struct MatchColumn at line 1 column *"},
        {P, R"({"created_at":0,"name":"n","row_filter":{"function_name":"f","using":[]}})",
         R"(json:{"name":"n","created_at":"0","row_filter":{"function_name":"f"}})"},
        {FA, R"({"alias":"a","constant":"b"})", "error:multiple oneof fields set for 'value' at line 1 column *"},
        {FA, R"({"alias":"a","alias":"b"})", "error:multiple oneof fields set for 'value' at line 1 column *"},
        {FA, R"({"alias":""})", R"(json:{"alias":""})"},
        {FA, R"({"alias":5})", "error:invalid type: integer `5`, expected a string at line 1 column *"},
        {FA, R"({"value":"x"})", "json:{}"},
        {FA, R"({"constant":""})", R"(json:{"constant":""})"},
        {FR, R"({"function_name":"a","functionName":"b"})", "error:duplicate field `function_name` at line 1 column *"},
        {FR, R"({"using":[["a"]]})", "error:invalid type: sequence, expected struct FunctionArg at line 1 column *"},
        {FR, R"({"using":[null]})", "error:invalid type: null, expected struct FunctionArg at line 1 column *"},
        {FR, R"({"using":[{"alias":"c"},{"constant":"1"}]})", R"(json:{"using":[{"alias":"c"},{"constant":"1"}]})"},
        {CP, R"({"policy_info":null})", "json:{}"},
    });
    // Selecting another member replaces the first; it is written last.
    PolicyInfo p;
    p.name = "n";
    // Here `select_member` takes 12 for `row_filter` and 13 for `column_mask`. This numbering is
    // not that of `function_case`, which is set to 1 further down, so the two must not be mixed.
    m::select_member(&p, PolicyInfo_message_table, 12);
    p.row_filter.mut().function_name = "f";
    // The switch has to discard the "f" stored above: the expected JSON has no `row_filter` at
    // all, only the mask with "g".
    m::select_member(&p, PolicyInfo_message_table, 13);
    p.column_mask.mut().function_name = "g";
    // Assigned after the mask but written before it, which shows that output order does not follow
    // the order of assignment. The 64-bit value 1 comes out as the quoted string "1".
    p.updated_at = 1;
    EXPECT_EQ(m::to_json(p), R"({"name":"n","updated_at":"1","column_mask":{"function_name":"g"}})");
    PolicyInfo q = p;
    // The copy gets another case number and the same payload "g" in `row_filter`, so equal
    // contents under a different member must still compare unequal.
    q.function_case = 1;
    q.row_filter = q.column_mask;
    EXPECT_NE(p, q);
}

// These messages treat a repeated field as an error, unlike PolicyInfo above. The snake_case and
// camelCase spellings name the same field, and other forms such as `TAG_KEY` are skipped as
// unknown.
TEST(UcTags, ReadersAndWriters) {
    using namespace tags::v1;
    // A null counts as an occurrence, so `values` given as null and then as a list is a duplicate.
    // A list element whose only field is an empty plain string is written as `{}`, which keeps the
    // number of elements intact.
    const auto* TP = &TagPolicy_message_table;
    // `tag_value` tracks presence: an empty string is kept and written, while null leaves it
    // unset.
    const auto* E = &EntityTagAssignment_message_table;
    const auto* CT = &CreateTagPolicyRequest_message_table;
    // An empty nested `tag_policy` survives the round trip as `{}`, because being present differs
    // from being absent even when there is nothing inside.
    const auto* UT = &UpdateTagPolicyRequest_message_table;
    const auto* UE = &UpdateEntityTagAssignmentRequest_message_table;
    check_reads({
        {TP, R"({"tagKey":"k","TAG_KEY":"x"})", R"(json:{"tag_key":"k"})"},
        {TP, R"({"tag_key":"k","tagKey":"k"})", "error:duplicate field `tag_key` at line 1 column *"},
        {TP, R"({"values":null,"values":[]})", "error:duplicate field `values` at line 1 column *"},
        {TP, R"({"values":[{"name":"a"},{"name":""}]})", R"(json:{"values":[{"name":"a"},{}]})"},
        {E, R"({"tag_value":null})", "json:{}"},
        {E, R"({"tag_value":""})", R"(json:{"tag_value":""})"},
        {CT, R"({"tag_policy":{"tag_key":"k"}})", R"(json:{"tag_policy":{"tag_key":"k"}})"},
        {UT, R"({"tag_policy":{"created_at":17}})", R"(json:{"tag_policy":{"created_at":"17"}})"},
        {UT, R"({"tag_policy":{}})", R"(json:{"tag_policy":{}})"},
        {UE, R"({"update_mask":""})", R"(json:{"update_mask":""})"},
        {UE, R"({"update_mask":null})", "json:{}"},
    });
}

TEST(UcAgents, ReadersAndWriters) {
    const auto* A = &agents::v0alpha1::Agent_message_table;
    // Compare with the update request in the next rows: for the same input, an unspecified
    // protocol and an empty endpoint, the create request writes `{}`.
    const auto* CA = &agents::v0alpha1::CreateAgentRequest_message_table;
    // In the update request these fields track presence, so a default value that was sent is
    // written back. Losing that would make "set this to empty" look the same as "leave this
    // alone".
    const auto* UA = &agents::v0alpha1::UpdateAgentRequest_message_table;
    // AgentSkill accepts an array and fills its fields in order, so `["n","c","s"]` becomes name,
    // catalog_name and schema_name. Repeating a key inside the `metadata` map keeps the last
    // value, but repeating the `metadata` field itself is an error.
    const auto* S = &agent_skills::v0alpha1::AgentSkill_message_table;
    const auto* LS = &agent_skills::v0alpha1::ListAgentSkillsResponse_message_table;
    // Map entries are written sorted by key, so b, a comes back as a, b, and an empty map is left
    // out. `storage_location` tracks presence and is written even when empty.
    const auto* CS = &agent_skills::v0alpha1::CreateAgentSkillRequest_message_table;
    const auto* US = &agent_skills::v0alpha1::UpdateAgentSkillRequest_message_table;
    check_reads({
        {A, R"({"invocationProtocol":"A2A"})", R"(json:{"invocation_protocol":"A2A"})"},
        {A, R"({"invocationProtocol":"a2a"})",
         "error:invalid value: string \"a2a\", expected a known enum variant name at line 1 column *"},
        {A, R"({"invocation_protocol":9})", R"(json:{"invocation_protocol":9})"},
        {S, "[]", "json:{}"},
        {S, R"({"allowedTools":["a","b"],"agentSkillType":"MANAGED","AllowedTools":["x"]})",
         R"(json:{"agent_skill_type":"MANAGED","allowed_tools":["a","b"]})"},
        {S, R"({"agent_skill_type":9,"allowed_tools":null,"metadata":null})", R"(json:{"agent_skill_type":9})"},
        {S, R"({"agent_skill_type":"managed"})",
         "error:invalid value: string \"managed\", expected a known enum variant name at line 1 column *"},
        {S, R"({"metadata":{"k":"1","k":"2"}})", R"(json:{"metadata":{"k":"2"}})"},
        {S, R"({"metadata":{},"metadata":{}})", "error:duplicate field `metadata` at line 1 column *"},
        {S, R"(["n","c","s"])", R"(json:{"name":"n","catalog_name":"c","schema_name":"s"})"},
        {LS, R"({"agent_skills":[null]})", "error:invalid type: null, expected struct AgentSkill at line 1 column *"},
        {CA, R"({"invocation_protocol":"INVOCATION_PROTOCOL_UNSPECIFIED","endpoint":""})", "json:{}"},
        {UA, R"({"invocation_protocol":"INVOCATION_PROTOCOL_UNSPECIFIED","endpoint":""})",
         R"(json:{"invocation_protocol":"INVOCATION_PROTOCOL_UNSPECIFIED","endpoint":""})"},
        {UA, R"({"invocation_protocol":null})", "json:{}"},
        {CS, R"({"storage_location":""})", R"(json:{"storage_location":""})"},
        {CS, R"({"metadata":{"b":"2","a":"1"}})", R"(json:{"metadata":{"a":"1","b":"2"}})"},
        {CS, R"({"metadata":{}})", "json:{}"},
        {US, R"({"name":"n"})", R"(json:{"name":"n"})"},
    });
}

}  // namespace
