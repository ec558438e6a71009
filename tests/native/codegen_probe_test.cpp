// The generator road: a schema under proto/ becomes compiled structs and
// field tables carrying the schema's annotations.
#include <gtest/gtest.h>

#include "probe/probe/v1/probe.gen.hpp"

TEST(CodegenProbe, StructsAndTablesFollowTheSchema) {
    probe::v1::Probe p;
    EXPECT_FALSE(p.count.has_value());
    p.name = "x";
    p.tags = {"a", "b"};
    p.properties["k"] = "v";
    probe::v1::Probe q = p;
    EXPECT_EQ(p, q);
    q.count = 0;
    EXPECT_NE(p, q);

    const auto& f = probe::v1::kProbeFields;
    EXPECT_EQ(f[0].name, "name");
    EXPECT_EQ(f[4].name, "token");
    EXPECT_EQ(f[4].json_name, "token");
    EXPECT_EQ(f[4].json_alias, "accessToken");
    EXPECT_TRUE(f[4].secret);
    EXPECT_FALSE(f[0].secret);
    EXPECT_EQ(probe::v1::kProbeDoc, "A probe message.");
}
