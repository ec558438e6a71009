// Maps held as entry messages (any map but string to string) through the
// equality and debug-text engines: the same entries in any order are equal,
// an entry's unset message value is its default, and string keys print in
// key order.
#include <gtest/gtest.h>

#include <string>

#include "common/model/engine.hpp"
#include "probe/probe/v1/wire.gen.hpp"

namespace {

using namespace probe::v1;

Maps_ByNameEntry named(std::string key, std::int32_t n) {
    Maps_ByNameEntry e;
    e.key = std::move(key);
    e.value.mut().f_int32 = n;
    return e;
}

TEST(ModelEntryMaps, EqualWhateverTheOrderOfTheEntries) {
    Maps a, b;
    a.by_int = {{1, "x", {}}, {2, "y", {}}};
    b.by_int = {{2, "y", {}}, {1, "x", {}}};
    a.by_name = {named("p", 1), named("q", 2)};
    b.by_name = {named("q", 2), named("p", 1)};
    EXPECT_EQ(a, b);

    Maps c = b;
    c.by_int[0].value = "other";
    EXPECT_NE(a, c);
    c = b;
    c.by_int[1].key = 3;  // same values, another key
    EXPECT_NE(a, c);
    c = b;
    c.by_name.pop_back();
    EXPECT_NE(a, c);
    c = b;
    c.by_name[0].value.mut().f_int32 = 5;
    EXPECT_NE(a, c);
}

TEST(ModelEntryMaps, AnUnsetValueIsTheDefaultMessage) {
    Maps a, b;
    a.by_name.emplace_back().key = "k";        // value unset
    b.by_name.push_back(named("k", 0));        // value set, all defaults
    EXPECT_EQ(a, b);
    b.by_name[0].value.mut().f_int32 = 1;
    EXPECT_NE(a, b);
}

TEST(ModelEntryMaps, DebugTextPrintsStringKeysInOrderAndValuesBare) {
    Maps m;
    m.by_int = {{2, "b", {}}, {1, "a", {}}};
    m.by_name.push_back(named("z", 2));
    m.by_name.emplace_back().key = "a";  // value unset: printed as the default
    const std::string text = common::model::debug_text(m);
    EXPECT_NE(text.find("by_int: {2: \"b\", 1: \"a\"}"), std::string::npos) << text;
    const auto a = text.find("\"a\": Scalars { ");
    const auto z = text.find("\"z\": Scalars { ");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(z, std::string::npos) << text;
    EXPECT_LT(a, z);
    EXPECT_EQ(text.find("MessageField"), std::string::npos) << text;
}

TEST(ModelEntryMaps, ResetClearsTheEntries) {
    Maps m;
    m.by_name.push_back(named("k", 1));
    const auto& t = message_table(static_cast<const Maps*>(nullptr));
    for (std::uint32_t i = 0; i < t.field_count; ++i) common::model::reset_field(&m, t, i);
    EXPECT_TRUE(m.by_name.empty());
    EXPECT_EQ(m, Maps{});
}

}  // namespace
