// UUID texts in the four accepted forms, the lower-case hyphenated output,
// and the first problem named for malformed ids.
#include <gtest/gtest.h>

#include "common/uuid/uuid.hpp"

namespace {

using common::uuid::Uuid;

// Hyphens, braces, the URN prefix and letter case affect only the reading: each form gives the
// same id and so the same lower-case output.
TEST(Uuid, AcceptedForms) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410b1426F9247BB680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const char* text : forms) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id) << text << ": " << id.error().text();
        EXPECT_EQ(id->hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8") << text;
    }
    auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(nil);
    // A default-constructed Uuid is the nil id, so it cannot be told from a parsed id of zeros.
    EXPECT_EQ(*nil, Uuid());
    // Two hex digits make a byte, so 32 digits fill 16 bytes and index 15 is the last.
    EXPECT_EQ(Uuid::parse("ffffffffffffffffffffffffffffffff")->bytes()[15], 0xFF);
}

// Positions count from 1 and include a prefix: "urn:uuid:" has nine characters, so the "{" after
// it is at 10. A bad character is named whole even if it takes two bytes. The group count is
// checked before the group lengths, and the first group of wrong length is the one named. The
// braced and URN forms need the hyphens, so 32 plain digits inside them count as one group.
TEST(Uuid, FirstProblemIsNamed) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid length: found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
        {"67e5504410b1426f9247bb680e5fe0cg", "invalid character: found `g` at 32"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9", "invalid character: found `\xC3\xA9` at 36"},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 1"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "failed to parse a UUID"},
        {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `{` at 10"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\xFF", "non-UTF8 input"},
    };
    for (const auto& c : cases) {
        auto id = Uuid::parse(c.text);
        // The error can be read only from a failed parse, so an accepted text ends the test here.
        ASSERT_FALSE(id) << c.text;
        EXPECT_EQ(id.error().text(), c.message) << c.text;
    }
}

}  // namespace
