// The native half of the JSON oracle check (tests/test_uc_json_oracle.py):
// every catalog message with a JSON writer is filled through its table with
// a non-default value in every field and written to $UC_ORACLE_DIR/out;
// fixtures that protobuf's json_format produced from those files (with
// proto names and with lowerCamelCase names) are read back from
// $UC_ORACLE_DIR/in and must equal the filled message. Without the variable
// the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/model/engine.hpp"
#include "common/model/table.hpp"
#include "common/model/types.hpp"
#include "model_shape.hpp"
#include "uc/index.gen.hpp"

namespace {

namespace m = common::model;
using model_shape::Shape;
using model_shape::shape_of;

// Owns one message created through its table; `t` must be the table that created `p`, since the
// destructor hands `p` back to that table's `destroy`.
struct Owned {
    const m::MessageTable* t;
    void* p;
    ~Owned() { t->ops->destroy(p); }
};

// Fills every field with a value that differs from its default, with a few
// strings that need escapes and 64-bit numbers beyond a double's precision.
void fill(void* msg, const m::MessageTable& t, int depth, int& counter) {
    for (std::uint32_t i = 0; i < t.field_count; ++i) {
        const m::FieldInfo& f = t.fields[i];
        if (f.oneof >= 0) {
            // The first member of each group, only.
            if (i != t.oneofs[f.oneof].first_field) continue;
            // Selects the member as the group's active one and returns its storage. For a message
            // member the storage already points to a message, so it is filled without a `create()`
            // call, unlike the plain message fields below.
            void* s = m::select_member(msg, t, i);
            if (shape_of(f) == Shape::String) {
                *static_cast<std::string*>(s) = "member-" + std::string(f.name);
            } else {
                fill(static_cast<m::OptionalMessageStorage*>(s)->ptr, *f.message, depth + 1, counter);
            }
            continue;
        }
        // The counter runs on through nested messages, so it varies the values and decides which
        // branch a field gets. Oneof fields do not advance it themselves.
        ++counter;
        void* s = m::field_ptr(msg, f);
        std::string text = std::string(f.name) + (counter % 3 == 0 ? " \"q\" \\ \t\n/\xc3\xa9" : "-v");
        const m::EnumTable* e = f.enumeration;
        std::int32_t last = e ? e->values[e->value_count - 1].number : 0;
        switch (shape_of(f)) {
            case Shape::String: *static_cast<std::string*>(s) = text; break;
            case Shape::Bool: *static_cast<bool*>(s) = true; break;
            case Shape::Int32: *static_cast<std::int32_t*>(s) = -7 - counter; break;
            // The base is 2^53 + 1. An even counter gives an odd number above 2^53, which a double
            // cannot hold: counter 2 gives 9007199254740995. A detour through a double would
            // change it.
            case Shape::Int64: *static_cast<std::int64_t*>(s) = 9007199254740993 + counter; break;
            // Every third enum holds a number its enum does not declare.
            case Shape::Enum: static_cast<m::OpenEnumStorage*>(s)->number = counter % 3 ? last : 4242; break;
            case Shape::OptionalString:
                *static_cast<std::optional<std::string>*>(s) = counter % 2 ? text : std::string();
                break;
            case Shape::OptionalBool: *static_cast<std::optional<bool>*>(s) = counter % 2 == 0; break;
            case Shape::OptionalInt32: *static_cast<std::optional<std::int32_t>*>(s) = counter % 2 ? counter : 0; break;
            case Shape::OptionalInt64:
                *static_cast<std::optional<std::int64_t>*>(s) = counter % 2 ? -9007199254740993 - counter : 0;
                break;
            // The second member marks the value as present, which matters when the number is 0.
            case Shape::OptionalEnum: *static_cast<m::OptionalEnumStorage*>(s) = {counter % 2 ? last : 0, true}; break;
            case Shape::StringList: *static_cast<std::vector<std::string>*>(s) = {text, ""}; break;
            case Shape::MessageList:
                // Lists nest only from depths 0 to 2; a message at depth 3 keeps its lists empty.
                // This stops the growth when a message type contains lists of itself.
                if (depth < 3) {
                    // `list_append` returns the new element, which is filled in place. The counter
                    // moves on between the two elements, so their values can differ.
                    for (int k = 0; k < 2; ++k) fill(f.message->ops->list_append(s), *f.message, depth + 1, counter);
                }
                break;
            case Shape::Map: *static_cast<m::StringMap*>(s) = {{"k1", text}, {"", ""}}; break;
            case Shape::Message: {
                auto* holder = static_cast<m::OptionalMessageStorage*>(s);
                holder->ptr = f.message->ops->create();
                // At the depth limit the message is still created but left empty, so the field is
                // present and written as `{}`.
                if (depth < 3) fill(holder->ptr, *f.message, depth + 1, counter);
                break;
            }
            case Shape::Other: break;
        }
    }
}

Owned filled(const m::MessageTable& t) {
    Owned o{&t, t.ops->create()};
    // Starting from 0 on each call makes the result depend on the table alone. The read test
    // relies on this: it rebuilds the same message that an earlier run wrote to disk.
    int counter = 0;
    fill(o.p, t, 0, counter);
    return o;
}

std::optional<std::filesystem::path> oracle_dir() {
    const char* dir = std::getenv("UC_ORACLE_DIR");
    // An empty variable counts as unset, so both tests skip instead of using an empty path.
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

TEST(UcOracle, WriteEveryWritableMessage) {
    auto dir = oracle_dir();
    if (!dir) GTEST_SKIP() << "UC_ORACLE_DIR not set";
    std::filesystem::create_directories(*dir / "out");
    int written = 0;
    for (std::uint32_t i = 0; i < sdk_gen::uc_index.message_count; ++i) {
        const m::MessageTable& t = *sdk_gen::uc_index.messages[i];
        if (!(t.flags & m::kMessageWriter)) continue;
        Owned o = filled(t);
        // The full message name is the file name the fixtures are matched by. Binary mode keeps
        // the bytes as written, and the temporary stream closes the file at the end of the
        // statement.
        std::ofstream(*dir / "out" / (std::string(t.full_name) + ".json"), std::ios::binary) << m::to_json(o.p, t);
        ++written;
    }
    EXPECT_GT(written, 0);
}

TEST(UcOracle, ReadBackFixturesOfJsonFormat) {
    auto dir = oracle_dir();
    if (!dir) GTEST_SKIP() << "UC_ORACLE_DIR not set";
    // The fixtures are made from the files of the write test, so a first run has none yet and
    // skips here.
    if (!std::filesystem::exists(*dir / "in")) GTEST_SKIP() << "no fixtures yet";
    for (std::uint32_t i = 0; i < sdk_gen::uc_index.message_count; ++i) {
        const m::MessageTable& t = *sdk_gen::uc_index.messages[i];
        if (!(t.flags & m::kMessageWriter)) continue;
        Owned expected = filled(t);
        for (const char* form : {"snake", "camel"}) {
            auto path = *dir / "in" / (std::string(t.full_name) + "." + form + ".json");
            std::ifstream in(path, std::ios::binary);
            // Once the directory exists, each message with a writer needs both forms; the first
            // one absent ends the test.
            ASSERT_TRUE(in) << path;
            std::stringstream body;
            body << in.rdbuf();
            std::string text = body.str();
            Owned got{&t, t.ops->create()};
            common::json::Reader r(text, t.dialect->depth_budget);
            // `finish()` runs only after a successful read and makes leftover input count as a
            // failure.
            bool ok = common::json::read_record(r, t, got.p) && r.finish();
            ASSERT_TRUE(ok) << path << ": " << r.error().text();
            EXPECT_TRUE(m::equal(got.p, expected.p, t))
                << path << "\n got: " << m::debug_text(got.p, t) << "\nwant: " << m::debug_text(expected.p, t);
        }
    }
}

}  // namespace
