// The generator road: a schema under proto/ becomes compiled structs and
// constant tables carrying the schema's annotations.
#include <gtest/gtest.h>

#include <ostream>

#include "common/model/enums.hpp"
#include "probe/probe/v1/probe.gen.hpp"

namespace {

namespace m = common::model;
using m::Cardinality;
using m::FieldType;
using m::Presence;

// What a row says of a field's shape: its number, type, cardinality and
// presence.
struct Shape {
    std::uint32_t number;
    FieldType type;
    Cardinality card;
    Presence presence;
    // Member-wise equality, so that whole vectors of rows can be compared in one check, order and
    // length included.
    bool operator==(const Shape&) const = default;
};
// A failed comparison prints its rows through this operator. The enums go out as their integer
// values, in the order number, type, cardinality, presence, the same order as in the rows of the
// wanted table.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
    return os << "{" << s.number << ", " << int(s.type) << ", " << int(s.card) << ", " << int(s.presence) << "}";
}

TEST(CodegenProbe, StructsAndTablesFollowTheSchema) {
    probe::v1::Probe p;
    EXPECT_FALSE(p.count.has_value());
    p.name = "x";
    p.tags = {"a", "b"};
    p.properties["k"] = "v";
    probe::v1::Probe q = p;
    EXPECT_EQ(p, q);
    // Setting the field to zero makes it present, and equality sees the difference between an
    // explicit 0 in `q` and the absent `count` in `p`.
    q.count = 0;
    EXPECT_NE(p, q);

    // Found by argument-dependent lookup through the type of the pointer, so the call needs no
    // namespace.
    const auto& t = message_table(&p);
    EXPECT_EQ(t.name, "Probe");
    EXPECT_EQ(t.full_name, "probe.v1.Probe");
    EXPECT_EQ(t.doc, "A probe message.");
    const auto* f = t.fields;
    EXPECT_EQ(f[0].name, "name");
    EXPECT_EQ(f[4].name, "token");
    EXPECT_EQ(f[4].json_alias, "accessToken");
    EXPECT_TRUE(f[4].flags & common::model::kFieldSecret);
    EXPECT_FALSE(f[0].flags & common::model::kFieldSecret);
    // A name the language reserves keeps its schema name in the table.
    EXPECT_EQ(f[t.field_count - 1].name, "using");
    // `f` is a bare pointer bounded only by the count, so the last row is at `field_count - 1`:
    // index 18 for the 19 rows that the next test lists.
    EXPECT_EQ(f[t.field_count - 1].type, FieldType::String);
    EXPECT_EQ(f[t.field_count - 1].presence, Presence::Implicit);
}

TEST(CodegenProbe, KindsOfEveryField) {
    const auto& t = probe::v1::Probe_message_table;
    std::vector<Shape> shapes;
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const m::FieldInfo& f = t.fields[i];
        shapes.push_back({f.number, f.type, f.card, f.presence});
    }
    constexpr auto One = Cardinality::Singular;
    constexpr auto Imp = Presence::Implicit;
    constexpr auto Opt = Presence::Explicit;
    constexpr auto Member = Presence::Member;
    EXPECT_EQ(shapes, (std::vector<Shape>{
                          {1, FieldType::String, One, Imp},
                          {2, FieldType::Int64, One, Opt},
                          {3, FieldType::String, Cardinality::Repeated, Imp},
                          {4, FieldType::String, Cardinality::Map, Imp},
                          {5, FieldType::String, One, Imp},
                          {6, FieldType::Bool, One, Imp},
                          {7, FieldType::Int32, One, Imp},
                          {8, FieldType::Int64, One, Imp},
                          {9, FieldType::Enum, One, Imp},
                          {10, FieldType::String, One, Opt},
                          {11, FieldType::Bool, One, Opt},
                          {12, FieldType::Int32, One, Opt},
                          {13, FieldType::Enum, One, Opt},
                          {14, FieldType::Message, One, Opt},
                          {15, FieldType::Message, Cardinality::Repeated, Imp},
                          {16, FieldType::Message, One, Member},
                          {17, FieldType::String, One, Member},
                          {18, FieldType::String, One, Member},
                          {19, FieldType::String, One, Imp},
                      }));
    // Stops here when the count is off, since the lines below index `oneofs[0]`.
    ASSERT_EQ(t.oneof_count, 1u);
    EXPECT_EQ(t.oneofs[0].name, "choice");
    EXPECT_EQ(t.oneofs[0].count, 3);
    // `first_field` is an index into `fields`, not a field number: the group's members are the
    // rows numbered 16 to 18, so its first row is at index 15.
    EXPECT_EQ(t.fields[t.oneofs[0].first_field].variant, "Picked");
    EXPECT_EQ(t.fields[t.oneofs[0].first_field].message, &probe::v1::Probe_Inner_message_table);
}

TEST(CodegenProbe, EnumNameTables) {
    using probe::v1::Color;
    namespace m = common::model;
    EXPECT_EQ(m::value_name(Color::RED), "RED");
    EXPECT_EQ(m::value_name(Color::NULL_), "NULL");  // renamed in C++ only
    EXPECT_EQ(m::from_value_name<Color>("LATE"), Color::LATE);
    // Names are matched exactly: another case, a blank on either side, a number as text and the
    // empty string all give nothing.
    for (const char* bad : {"late", " LATE", "LATE ", "1", ""}) EXPECT_FALSE(m::from_value_name<Color>(bad)) << bad;
    // A number without a name is carried, not refused: 1000 is a listed value of the enum, 3 is
    // not, and `from_number` accepts both.
    EXPECT_TRUE(m::is_known(m::from_number<Color>(1000)));
    EXPECT_FALSE(m::is_known(m::from_number<Color>(3)));
    EXPECT_EQ(m::known(m::from_number<Color>(2)), Color::GREEN);
    // Number 3 must not collapse into the unspecified value, or an unknown color could not be told
    // from an unset one.
    EXPECT_NE(m::from_number<Color>(3), m::OpenEnum<Color>(Color::COLOR_UNSPECIFIED));
    // Nested enums live at namespace scope with an alias in their message.
    EXPECT_EQ(m::value_name(probe::v1::Probe::Inner::Mode::FAST), "FAST");
}

}  // namespace
