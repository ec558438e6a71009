// The control-plane messages through the typed JSON entry points that the
// REST client calls: a reply body read into its message (the well-known
// Timestamp and Value in their own forms), a request body written, and a
// body that JSON cannot hold refused with its text.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/model/engine.hpp"
#include "common/model/read.hpp"
#include "control_plane/control_plane/environment/v1alpha/environment.gen.hpp"
#include "control_plane/control_plane/workflow/v1alpha/workflow.gen.hpp"
#include "control_plane/google/protobuf/struct.gen.hpp"
#include "control_plane/google/protobuf/timestamp.gen.hpp"

namespace {

namespace m = common::model;
namespace wf = dezudad::execution::workflow::v1alpha;
namespace env = environment::v1alpha;

TEST(ControlPlaneJson, ReplyReadWithTimestampsAndValues) {
    auto r = m::from_json<wf::Workflow>(
        R"({"name":"workflows/1","createTime":"2024-01-01T02:00:00.5+02:00","output":null,"inputs":[2,"a"]})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const wf::Workflow& w = r.value();
    EXPECT_EQ(w.create_time->seconds, 1704067200);
    EXPECT_EQ(w.create_time->nanos, 500000000);
    ASSERT_TRUE(w.output.has_value());
    EXPECT_EQ(w.output->kind_case, 1u);  // the null kind
    ASSERT_EQ(w.inputs.size(), 2u);
    EXPECT_EQ(w.inputs[0].number_value, 2.0);
    EXPECT_EQ(w.inputs[1].string_value, "a");

    auto bad = m::from_json<wf::Workflow>("{\"createTime\": \"2024-01-01T00:00:00\"}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "invalid RFC 3339 timestamp: 2024-01-01T00:00:00 at line 1 column 36");
}

TEST(ControlPlaneJson, RequestWrittenOrRefusedWithItsText) {
    env::BuildEnvironmentRequest req;
    env::Environment& e = req.environment.mut();
    e.name = "e";
    e.status = env::EnvironmentStatus::ENVIRONMENT_STATUS_READY;
    e.create_time.mut().seconds = 0;
    std::string body, error;
    ASSERT_TRUE(m::write_json(body, req, error));
    EXPECT_EQ(body, R"({"environment":{"name":"e","status":"ENVIRONMENT_STATUS_READY","createTime":"1970-01-01T00:00:00Z"}})");

    e.update_time.mut().nanos = 1000000000;
    body.clear();
    EXPECT_FALSE(m::write_json(body, req, error));
    EXPECT_EQ(error, "invalid Timestamp: nanos 1000000000 is outside [0, 999999999]");
    // The writer that cannot report a failure refuses to hand out such a body.
    EXPECT_THROW(m::to_json(req), std::invalid_argument);

    wf::ExecutionValue v;
    m::select(v, &wf::ExecutionValue::literal).mut().number_value = NAN;
    v.literal.mut().kind_case = 2;  // number_value
    error.clear();
    body.clear();
    EXPECT_FALSE(m::write_json(body, v, error));
    EXPECT_EQ(error, "Value.number_value must be finite; NaN and Infinity are not valid JSON numbers");
}

// The well-known messages this family reads and writes are its own: a binary
// that also links another family listing them (these tests link the probe
// schema's) must not hand the control plane a table of another dialect.
TEST(ControlPlaneJson, WellKnownTablesAreTheFamilysOwn) {
    for (const m::MessageTable* t : {&google::protobuf::Value_message_table, &google::protobuf::Struct_message_table,
                                     &google::protobuf::ListValue_message_table,
                                     &google::protobuf::Timestamp_message_table}) {
        SCOPED_TRACE(t->full_name);
        EXPECT_EQ(t->dialect, &common::json::kControlPlaneDialect);
        EXPECT_NE(t->flags & m::kMessageCamelKeys, 0u);
    }
}

}  // namespace
