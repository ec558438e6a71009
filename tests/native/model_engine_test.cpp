// The table-walking engines of the model runtime, over the probe schema
// (every field kind): equality, copying, debug text, JSON writing, oneofs.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/model/engine.hpp"
#include "common/model/enums.hpp"
#include "common/model/read.hpp"
#include "probe/probe/v1/probe.gen.hpp"

namespace {

namespace m = common::model;
using probe::v1::Color;
using probe::v1::Probe;
using Inner = probe::v1::Probe::Inner;

// Values of choice_case, where 0 means no member is set. They are not field indices: the table
// functions below take 15 for picked and 16 for label.
constexpr std::uint32_t kPicked = 1, kLabel = 2, kPlain = 3;

Inner inner(std::string text) {
    Inner i;
    i.value_text = std::move(text);
    return i;
}

// --- Equality and copying ---------------------------------------------------------

TEST(ModelEquality, PresenceRules) {
    Probe a, b;
    EXPECT_EQ(a, b);
    b.inner.set(Inner{});  // set but all defaults: equal to unset
    EXPECT_EQ(a, b);
    // Content inside the nested message is what breaks equality, not the fact that it was set.
    b.inner.mut().value_text = "x";
    EXPECT_NE(a, b);

    Probe c;
    c.note = "";  // set empty string differs from unset
    EXPECT_NE(Probe{}, c);
    Probe d;
    // Optional scalars and enums follow the same rule as the string: zero that was set is not the
    // same as unset.
    d.position = 0;
    EXPECT_NE(Probe{}, d);
    Probe e;
    e.shade = Color::COLOR_UNSPECIFIED;
    EXPECT_NE(Probe{}, e);
    Probe f;
    f.color = m::from_number<Color>(3);  // unknown 3 is not the zero value
    EXPECT_NE(Probe{}, f);
}

TEST(ModelEquality, MapsIgnoreInsertionOrderListsDoNot) {
    // The same two entries go in by two routes and in opposite order, so equality must not depend
    // on how a map was filled.
    Probe a, b;
    a.properties = {{"a", "1"}, {"b", "2"}};
    b.properties["b"] = "2";
    b.properties["a"] = "1";
    EXPECT_EQ(a, b);
    b.properties["a"] = "other";
    EXPECT_NE(a, b);
    Probe c, d;
    c.tags = {"x", "y"};
    d.tags = {"y", "x"};
    EXPECT_NE(c, d);
    c.items = {inner("1"), inner("2")};
    d = c;
    d.tags = c.tags;
    EXPECT_EQ(c, d);
    d.items[1].value_text = "3";
    EXPECT_NE(c, d);
}

TEST(ModelEquality, OneofMembersAndUnknownFields) {
    Probe a, b;
    a.choice_case = kLabel;
    a.label = "n";
    b.choice_case = kPlain;
    b.plain = "n";
    EXPECT_NE(a, b);  // same value, other member
    // The copy makes label the active member of b. Equality then looks only at the member that
    // choice_case names, so the write to plain below does not count.
    b = a;
    EXPECT_EQ(a, b);
    b.plain = "ignored while inactive";
    EXPECT_EQ(a, b);

    Probe u, v;
    // Unknown fields take part in equality, including their kind: the same number and value under
    // Fixed64 instead of Varint is a difference.
    u.unknown_fields.push_back({7, m::UnknownField::Kind::Varint, 1, {}, {}});
    EXPECT_NE(u, v);
    v.unknown_fields.push_back({7, m::UnknownField::Kind::Varint, 1, {}, {}});
    EXPECT_EQ(u, v);
    v.unknown_fields[0].kind = m::UnknownField::Kind::Fixed64;
    EXPECT_NE(u, v);
}

TEST(ModelCopy, DeepCopySharesNothing) {
    Probe a;
    a.inner.set(inner("in"));
    a.items = {inner("x")};
    a.choice_case = kPicked;
    a.picked.set(inner("p"));
    a.properties = {{"k1", "v1"}, {"k2", "v2"}};
    Probe b = a;
    EXPECT_EQ(a, b);
    // Writes through mut() on the copy must not reach the source, for a plain nested message and
    // for a oneof member alike.
    b.inner.mut().value_text = "changed";
    b.picked.mut().value_text = "changed";
    EXPECT_EQ(a.inner->value_text, "in");
    EXPECT_EQ(a.picked->value_text, "p");
    // A copy prints its map like the source.
    Probe c = a;
    EXPECT_EQ(m::debug_text(a), m::debug_text(c));
}

TEST(ModelOneof, SelectAndClearThroughTheTable) {
    Probe p;
    // message_table is found by argument-dependent lookup through the type of &p, which is why it
    // needs no namespace here.
    const auto& t = message_table(&p);
    // The 0 is the index of the oneof group; -1 reports that none of its members is active.
    EXPECT_EQ(m::active_member(&p, t, 0), -1);
    // select_member returns an untyped pointer, so the cast must match the field at that index: 16
    // is label, a std::string.
    auto* label = static_cast<std::string*>(m::select_member(&p, t, 16));
    *label = "secret";
    EXPECT_EQ(p.choice_case, kLabel);
    m::select_member(&p, t, 15);  // another member: the label is cleared
    EXPECT_EQ(p.choice_case, kPicked);
    EXPECT_TRUE(p.picked.has_value());
    EXPECT_TRUE(p.label.empty());
    m::reset_field(&p, t, 17);  // not the active member: no change
    EXPECT_EQ(p.choice_case, kPicked);
    // Resetting the active member clears its value and also returns choice_case to 0.
    m::reset_field(&p, t, 15);
    EXPECT_EQ(p.choice_case, 0u);
    EXPECT_FALSE(p.picked.has_value());
}

TEST(ModelOneof, TypedSelectByMemberPointer) {
    Probe p;
    EXPECT_FALSE(m::is_active(p, &Probe::picked));
    m::select(p, &Probe::label) = "x";
    EXPECT_TRUE(m::is_active(p, &Probe::label));
    // select yields a reference to the field itself. For a message member that is the holder, so
    // mut() is still needed to reach the message.
    m::select(p, &Probe::picked).mut().value_text = "v";
    EXPECT_TRUE(m::is_active(p, &Probe::picked));
    EXPECT_FALSE(m::is_active(p, &Probe::label));
    EXPECT_TRUE(p.label.empty());
    EXPECT_EQ(m::to_json(p), R"({"picked":{"value_text":"v"}})");
    EXPECT_FALSE(m::is_active(p, &Probe::name));  // not a member
    // Selecting a field outside the group must not disturb the group, so picked stays active
    // afterwards.
    m::select(p, &Probe::name) = "n";              // left as a plain field
    EXPECT_TRUE(m::is_active(p, &Probe::picked));
}

// --- Debug text -------------------------------------------------------------------

TEST(ModelDebug, DefaultMessagePrintsEveryField) {
    // The token prints as redacted even when empty, so the text does not tell whether one is set.
    // The oneof appears as one entry, choice, in place of its members, and using_ prints without
    // its underscore.
    EXPECT_EQ(m::debug_text(Probe{}),
              "Probe { name: \"\", count: None, tags: [], properties: {}, token: [REDACTED], flag: false, "
              "small: 0, big: 0, color: COLOR_UNSPECIFIED, note: None, enabled: None, position: None, "
              "shade: None, inner: MessageField::Unset, items: [], choice: None, using: \"\" }");
}

TEST(ModelDebug, ValuesByKind) {
    Probe p;
    // Holds both a backslash followed by t and a real tab, which must stay distinguishable: they
    // print as \\t and \t. The single quote and the é print as they are.
    p.name = "q\"b\\t\tn\n'é";
    p.count = -5;
    p.tags = {"a", "b"};
    // Given out of order on purpose: the text lists "a" before "k".
    p.properties = {{"k", "v"}, {"a", ""}};
    p.token = "";
    // A number with no name prints as Unknown(6) rather than being dropped or shown as the zero
    // value.
    p.color = m::from_number<Color>(6);
    p.position = 0;
    p.shade = Color::NULL_;
    // Debug text shows a set but empty message as Set, although equality treats it as unset.
    p.inner.set(Inner{});
    p.items = {inner("x")};
    p.items[0].mode = Inner::Mode::FAST;
    EXPECT_EQ(m::debug_text(p),
              "Probe { name: \"q\\\"b\\\\t\\tn\\n'é\", count: Some(-5), tags: [\"a\", \"b\"], "
              "properties: {\"a\": \"\", \"k\": \"v\"}, token: [REDACTED], flag: false, small: 0, big: 0, "
              "color: Unknown(6), note: None, enabled: None, position: Some(0), shade: Some(NULL), "
              "inner: MessageField::Set(Inner { value_text: \"\", mode: UNSPECIFIED }), "
              "items: [Inner { value_text: \"x\", mode: FAST }], choice: None, using: \"\" }");
}

TEST(ModelDebug, OneofMembersAndRedaction) {
    Probe p;
    p.choice_case = kPicked;
    p.picked.set(inner("v"));
    EXPECT_NE(m::debug_text(p).find("choice: Some(Picked(Inner { value_text: \"v\", mode: UNSPECIFIED }))"),
              std::string::npos);
    // The case is switched by hand, so picked still holds its message; only the member named by
    // choice_case is printed.
    p.choice_case = kLabel;
    p.label = "hunter2";
    EXPECT_NE(m::debug_text(p).find("choice: Some(Label([REDACTED]))"), std::string::npos);
    // The secret must not turn up anywhere in the text, not just be absent from the choice entry.
    EXPECT_EQ(m::debug_text(p).find("hunter2"), std::string::npos);
    p.choice_case = kPlain;
    p.plain = "";
    EXPECT_NE(m::debug_text(p).find("choice: Some(Plain(\"\"))"), std::string::npos);
}

TEST(ModelDebug, UnknownFieldsNeverPrint) {
    Probe p;
    // Equality does see unknown fields, so two messages with the same debug text may still differ.
    p.unknown_fields.push_back({9, m::UnknownField::Kind::LengthDelimited, 0, "zzz-unknown", {}});
    EXPECT_EQ(m::debug_text(p), m::debug_text(Probe{}));
}

// --- JSON writing ---------------------------------------------------------------

TEST(ModelJsonWriter, DefaultsAreLeftOut) {
    EXPECT_EQ(m::to_json(Probe{}), "{}");
    Inner empty;
    EXPECT_EQ(m::to_json(empty), "{}");
}

// One message and its exact JSON text. fill is a plain function pointer, so its lambdas cannot
// capture anything.
struct WriteCase {
    const char* what;
    void (*fill)(Probe&);
    const char* json;
};

// Shared by the writing test and the round trip, so a new row must also read back to an equal
// message. The rows fix the presence rules: an optional field is written whenever it is set, even
// at zero, and a plain one only when it differs from its default. An int64 is quoted, an int32 is
// bare, and an enum goes by name when it has one.
const WriteCase kWriteCases[] = {
    {"empty optional string is written", [](Probe& p) { p.note = ""; }, R"({"note":""})"},
    {"empty plain string is not", [](Probe& p) { p.name = ""; }, "{}"},
    {"optional bool false", [](Probe& p) { p.enabled = false; }, R"({"enabled":false})"},
    {"plain bool", [](Probe& p) { p.flag = true; }, R"({"flag":true})"},
    {"optional int64 zero is quoted", [](Probe& p) { p.count = 0; }, R"({"count":"0"})"},
    {"int64 minimum", [](Probe& p) { p.big = std::numeric_limits<std::int64_t>::min(); },
     R"({"big":"-9223372036854775808"})"},
    {"int32 bare", [](Probe& p) { p.small = -7; }, R"({"small":-7})"},
    {"optional int32 zero bare", [](Probe& p) { p.position = 0; }, R"({"position":0})"},
    {"known enum by name", [](Probe& p) { p.color = Color::LATE; }, R"({"color":"LATE"})"},
    {"unknown enum bare", [](Probe& p) { p.color = m::from_number<Color>(-5); }, R"({"color":-5})"},
    {"optional enum zero written", [](Probe& p) { p.shade = Color::COLOR_UNSPECIFIED; },
     R"({"shade":"COLOR_UNSPECIFIED"})"},
    {"set empty nested message", [](Probe& p) { p.inner.set(Inner{}); }, R"({"inner":{}})"},
    {"list of empty messages", [](Probe& p) { p.items = {Inner{}, Inner{}}; }, R"({"items":[{},{}]})"},
    {"map entries", [](Probe& p) { p.properties = {{"", ""}, {"b", "2"}}; }, R"({"properties":{"":"","b":"2"}})"},
    {"escapes", [](Probe& p) { p.name = "\"\\\t\x1f/\xc3\xa9\x7f"; },
     "{\"name\":\"\\\"\\\\\\t\\u001f/\xc3\xa9\x7f\"}"},
    {"secrets are written in full", [](Probe& p) { p.token = "t"; }, R"({"token":"t"})"},
    {"reserved name keeps its key", [](Probe& p) { p.using_ = "u"; }, R"({"using":"u"})"},
    {"oneof member after every other field",
     [](Probe& p) {
         // Assigned first but written last: output order comes from the schema, with the active
         // oneof member after the other fields, not from the order of assignment.
         p.choice_case = kPlain;
         p.plain = "";
         p.name = "n";
         p.using_ = "u";
     },
     R"({"name":"n","using":"u","plain":""})"},
    {"oneof message member with nothing to write",
     [](Probe& p) {
         // The key is written because choice_case names the member, even though the message inside
         // has nothing to write.
         p.choice_case = kPicked;
         p.picked.set(Inner{});
     },
     R"({"picked":{}})"},
    {"nested values",
     [](Probe& p) {
         // items is filled before tags, yet tags comes first in the text. The empty string in the
         // list is kept, since dropping it would change the length of the list.
         p.items = {inner("a")};
         p.items[0].mode = Inner::Mode::FAST;
         p.tags = {"x", ""};
     },
     R"({"tags":["x",""],"items":[{"value_text":"a","mode":"FAST"}]})"},
};

TEST(ModelJsonWriter, Table) {
    for (const auto& c : kWriteCases) {
        // A fresh message for each row, so no field set by one case leaks into the next.
        Probe p;
        c.fill(p);
        EXPECT_EQ(m::to_json(p), c.json) << c.what;
    }
}

// --- Reading through the record engine ---------------------------------------------

TEST(ModelJsonReader, RoundTripOfWrittenMessages) {
    for (const auto& c : kWriteCases) {
        Probe p;
        c.fill(p);
        auto back = m::from_json<Probe>(m::to_json(p));
        ASSERT_TRUE(back) << c.what << ": " << back.error().text();
        // A set but empty message equals an unset one, so this check alone would not notice
        // "inner":{} being lost; the exact text compared in the Table test does.
        EXPECT_EQ(back.value(), p) << c.what;
    }
}

TEST(ModelJsonReader, KeysAndKinds) {
    // Both spellings work as keys: valueText reaches value_text. A null for picked does not select
    // it, so plain can follow without a oneof conflict.
    auto r = m::from_json<Probe>(
        R"({"name":"n","accessToken":"t","shade":"RED","inner":{"valueText":"v"},"picked":null,"plain":"p"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r.value().name, "n");
    EXPECT_EQ(r.value().token, "t");  // the schema's alias
    EXPECT_EQ(r.value().shade.value(), Color::RED);
    EXPECT_EQ(r.value().inner->value_text, "v");
    EXPECT_EQ(r.value().choice_case, kPlain);
    EXPECT_EQ(r.value().plain, "p");

    // Two members with values are an error rather than the last one winning. Column 25 is the
    // closing brace.
    auto conflict = m::from_json<Probe>(R"({"plain":"a","label":"b"})");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "multiple oneof fields set for 'choice' at line 1 column 25");

    // An array fills the fields in table order: "t" goes to value_text, and 1 to mode, where it is
    // the number of FAST.
    auto positional = m::from_json<Inner>(R"(["t", 1])");
    ASSERT_TRUE(positional) << positional.error().text();
    EXPECT_EQ(positional.value().value_text, "t");
    EXPECT_EQ(positional.value().mode, Inner::Mode::FAST);
    // Inner has two fields, so a result of 2, one past the last index, means that no field
    // matched. Matching is case-sensitive: ValueText is not valueText.
    EXPECT_EQ(m::field_for_key(probe::v1::Probe_Inner_message_table, "valueText"), 0u);
    EXPECT_EQ(m::field_for_key(probe::v1::Probe_Inner_message_table, "ValueText"), 2u);  // ignore
}

}  // namespace
