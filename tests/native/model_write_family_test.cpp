// The JSON writer follows the family's settings carried by the message
// table's flags: the key written (proto name, or lowerCamelCase with
// kMessageCamelKeys) and the place of a oneof's active member (after every
// other field, or at its group's place with kMessageOneofsInPlace).
#include <gtest/gtest.h>

#include <string>

#include "common/model/engine.hpp"
#include "probe/probe/v1/wire.gen.hpp"

namespace {

namespace m = common::model;

TEST(ModelWriteFamily, KeySpellingAndOneofPositionFollowTheTableFlags) {
    probe::v1::Choice c;
    c.before = "b";
    c.after = "a";
    c.pick_case = 1;  // p_string
    c.p_string = "s";
    m::MessageTable t = probe::v1::Choice_message_table;
    EXPECT_EQ(m::to_json(&c, t), R"({"before":"b","after":"a","p_string":"s"})");
    t.flags |= m::kMessageCamelKeys;
    EXPECT_EQ(m::to_json(&c, t), R"({"before":"b","after":"a","pString":"s"})");
    t.flags |= m::kMessageOneofsInPlace;
    EXPECT_EQ(m::to_json(&c, t), R"({"before":"b","pString":"s","after":"a"})");
    c.pick_case = 2;  // p_int64: a member at its default is still written
    EXPECT_EQ(m::to_json(&c, t), R"({"before":"b","pInt64":"0","after":"a"})");
    c.pick_case = 0;
    EXPECT_EQ(m::to_json(&c, t), R"({"before":"b","after":"a"})");
}

}  // namespace
