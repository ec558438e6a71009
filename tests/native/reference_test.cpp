// Catalog reference URLs (volumes, tables, storage URLs) and their failure
// texts, and the display texts of the model layer's error value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uc-proto/error.hpp"
#include "uc-proto/reference.hpp"

namespace {

using uc_proto::UCReference;
using Payload = std::vector<std::pair<std::string_view, std::string>>;

// The payload is an ordered list of pairs, so a row fixes the order of the keys as well as their
// values.
struct Accepted {
    const char* input;
    const char* kind;
    Payload payload;
};

// Names are percent-decoded after the path is split: `c%2Fx` stays one segment and becomes catalog
// `c/x`, while the malformed `%zz` is kept as it is. The volume path stays encoded, so both `a b`
// and `a%20b` give `a%20b`, and empty segments drop out: `//a//b.csv/` gives `a/b.csv`. `uc`
// resolves dot segments, so `c/../d` names volume `d`; `vol+dbfs` keeps them, giving volume `c`
// and path `../d`. A query or fragment is dropped from a `uc` volume but kept in a storage URL.
const Accepted kAccepted[] = {
    {"uc:///Volumes/main/default/files", "volume",
     {{"catalog", "main"}, {"schema", "default"}, {"volume", "files"}, {"path", ""}}},
    {"uc:///Volumes/main/default/files/a/b.csv", "volume",
     {{"catalog", "main"}, {"schema", "default"}, {"volume", "files"}, {"path", "a/b.csv"}}},
    {"uc:///Volumes/main/default/files//a//b.csv/", "volume",
     {{"catalog", "main"}, {"schema", "default"}, {"volume", "files"}, {"path", "a/b.csv"}}},
    {"vol+dbfs:/Volumes/main/default/files/dir/x.txt", "volume",
     {{"catalog", "main"}, {"schema", "default"}, {"volume", "files"}, {"path", "dir/x.txt"}}},
    {"vol+dbfs:Volumes/main/default/files", "volume",
     {{"catalog", "main"}, {"schema", "default"}, {"volume", "files"}, {"path", ""}}},
    {"vol+dbfs:///Volumes/main/default/files", "volume",
     {{"catalog", "main"}, {"schema", "default"}, {"volume", "files"}, {"path", ""}}},
    {"UC:///volumes/a/b/c", "volume", {{"catalog", "a"}, {"schema", "b"}, {"volume", "c"}, {"path", ""}}},
    {"uc:///VOLUMES/a/b/c", "volume", {{"catalog", "a"}, {"schema", "b"}, {"volume", "c"}, {"path", ""}}},
    {"uc:/Volumes/a/b/c", "volume", {{"catalog", "a"}, {"schema", "b"}, {"volume", "c"}, {"path", ""}}},
    {"uc:///Volumes/a/b/c?x=1#f", "volume", {{"catalog", "a"}, {"schema", "b"}, {"volume", "c"}, {"path", ""}}},
    {"uc:///Volumes/my%20cat/s/v", "volume",
     {{"catalog", "my cat"}, {"schema", "s"}, {"volume", "v"}, {"path", ""}}},
    {"uc:///Volumes/c/s/v/a%20b", "volume", {{"catalog", "c"}, {"schema", "s"}, {"volume", "v"}, {"path", "a%20b"}}},
    {"uc:///Volumes/c/s/v/a b", "volume", {{"catalog", "c"}, {"schema", "s"}, {"volume", "v"}, {"path", "a%20b"}}},
    {"uc:///Volumes/c%2Fx/s+t/%zz", "volume",
     {{"catalog", "c/x"}, {"schema", "s+t"}, {"volume", "%zz"}, {"path", ""}}},
    {"uc:///Volumes/a/b/c/../d", "volume", {{"catalog", "a"}, {"schema", "b"}, {"volume", "d"}, {"path", ""}}},
    {"vol+dbfs:/Volumes/a/b/c/../d", "volume",
     {{"catalog", "a"}, {"schema", "b"}, {"volume", "c"}, {"path", "../d"}}},
    {"uc:///Tables/main/default/t", "table", {{"catalog", "main"}, {"schema", "default"}, {"table", "t"}}},
    {"uc:///tables/m%C3%A9/d/t", "table", {{"catalog", "m\xC3\xA9"}, {"schema", "d"}, {"table", "t"}}},
    {"s3://bucket/key", "path", {{"url", "s3://bucket/key"}}},
    {"FILE:///tmp/x", "path", {{"url", "file:///tmp/x"}}},
    {"abfss://c@acct.dfs.core.windows.net/p a?q#f", "path",
     {{"url", "abfss://c@acct.dfs.core.windows.net/p%20a?q#f"}}},
    {"HTTPS://Example.com:443/x", "path", {{"url", "https://example.com/x"}}},
    {"gs://b", "path", {{"url", "gs://b"}}},
};

TEST(UCReference, Accepted) {
    for (const auto& c : kAccepted) {
        auto ref = UCReference::parse(c.input);
        // A failed parse is reported and skipped, since `ref` holds no value to read, and the
        // remaining rows still run.
        if (!ref) {
            ADD_FAILURE() << c.input << ": " << ref.error().display();
            continue;
        }
        EXPECT_EQ(ref->kind(), c.kind) << c.input;
        EXPECT_EQ(ref->payload(), c.payload) << c.input;
    }
}

// The message is the bare text; display() puts `Invalid Argument: ` in front of it.
struct Refused {
    const char* input;
    const char* message;  // the InvalidArgument text
};

const Refused kRefused[] = {
    {"VOL+DBFS:/Volumes/a/b/c",
     "unsupported URL scheme `vol+dbfs` (expected `uc`, `vol+dbfs`, or a cloud scheme like `s3`/`gs`/`abfss`)"},
    {"ftp://host/x",
     "unsupported URL scheme `ftp` (expected `uc`, `vol+dbfs`, or a cloud scheme like `s3`/`gs`/`abfss`)"},
    {"not a url", "could not parse `not a url`: relative URL without a base"},
    {"http://exa mple.com/", "could not parse `http://exa mple.com/`: invalid domain character"},
    {"uc://host/Volumes/a/b/c",
     "invalid uc URL `uc://host/Volumes/a/b/c`: `uc` URLs must use an empty authority (e.g. `uc:///Volumes/...`), "
     "got host `host`"},
    {"uc:Volumes/a/b/c", "invalid uc URL `uc:Volumes/a/b/c`: expected an absolute path, got `Volumes/a/b/c`"},
    {"uc://", "invalid uc URL `uc://`: expected an absolute path, got ``"},
    {"uc:///", "invalid uc URL `uc:///`: empty path; expected `/Volumes/...` or `/Tables/...`"},
    {"vol+dbfs:", "invalid vol+dbfs URL `vol+dbfs:`: empty path; expected `/Volumes/...` or `/Tables/...`"},
    {"uc:///Volumes/a/b",
     "invalid uc URL `uc:///Volumes/a/b`: `uc:///Volumes/<catalog>/<schema>/<volume>[/<path>]` requires all three "
     "names"},
    {"vol+dbfs:/Volumes/a/b",
     "invalid vol+dbfs URL `vol+dbfs:/Volumes/a/b`: `uc:///Volumes/<catalog>/<schema>/<volume>[/<path>]` requires "
     "all three names"},
    {"uc:///Tables/a/b/c/d",
     "invalid uc URL `uc:///Tables/a/b/c/d`: `uc:///Tables/<catalog>/<schema>/<table>` requires exactly three name "
     "segments"},
    {"uc:///Tables/a/b",
     "invalid uc URL `uc:///Tables/a/b`: `uc:///Tables/<catalog>/<schema>/<table>` requires exactly three name "
     "segments"},
    {"vol+dbfs:/Tables/a/b/c",
     "invalid vol+dbfs URL `vol+dbfs:/Tables/a/b/c`: expected `vol+dbfs:/Volumes/<catalog>/<schema>/<volume>[/<path>]`"},
    {"uc:///Models/a/b/c",
     "invalid uc URL `uc:///Models/a/b/c`: unknown securable kind `Models`; expected `Volumes` or `Tables` "
     "(case-insensitive)"},
    {"uc:///%56olumes/a/b/c",
     "invalid uc URL `uc:///%56olumes/a/b/c`: unknown securable kind `%56olumes`; expected `Volumes` or `Tables` "
     "(case-insensitive)"},
    {"uc:///Volumes/%FF/s/v",
     "invalid uc URL `uc:///Volumes/%FF/s/v`: invalid percent-encoding in `%FF`: invalid utf-8 sequence of 1 bytes "
     "from index 0"},
    {"uc:///Volumes/c/ok%C3/v",
     "invalid uc URL `uc:///Volumes/c/ok%C3/v`: invalid percent-encoding in `ok%C3`: incomplete utf-8 byte sequence "
     "from index 2"},
    {"vol+dbfs:/Volumes/a%E2%82/b%FF/c",
     "invalid vol+dbfs URL `vol+dbfs:/Volumes/a%E2%82/b%FF/c`: invalid percent-encoding in `a%E2%82`: incomplete "
     "utf-8 byte sequence from index 1"},
};

TEST(UCReference, Refused) {
    for (const auto& c : kRefused) {
        auto ref = UCReference::parse(c.input);
        if (ref) {
            ADD_FAILURE() << c.input << " was accepted as " << ref->kind();
            continue;
        }
        // get() yields a pointer to the requested variant, and null here means the error was of
        // another kind.
        const auto* invalid = ref.error().get<uc_proto::error::Error::InvalidArgument>();
        // ASSERT rather than EXPECT because the next line dereferences the pointer. A failure here
        // ends the whole test, leaving later rows unchecked.
        ASSERT_NE(invalid, nullptr) << c.input;
        EXPECT_EQ(invalid->message, c.message) << c.input;
        EXPECT_EQ(ref.error().display(), std::string("Invalid Argument: ") + c.message);
        EXPECT_EQ(ref.error().variant_name(), "InvalidArgument");
    }
}

TEST(UCReference, Utf8ErrorTexts) {
    // The reported length covers the bytes that formed a valid start before the sequence broke. In
    // E2 82 `x` two bytes fit and `x` does not, so it is 2. After E0 a second byte of 80 is
    // already out of range, so it is 1, and the same holds for ED A0. Input that ends inside a
    // sequence still valid so far is called incomplete instead: `a` F0 9F 98 lacks its fourth
    // byte, and the sequence starts at index 1.
    struct Case {
        const char* bytes;
        const char* text;  // nullptr: valid
    } cases[] = {
        {"plain", nullptr},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto text = uc_proto::utf8_error_text(c.bytes);
        if (c.text == nullptr) {
            EXPECT_FALSE(text.has_value()) << c.bytes;
        } else {
            // The fallback turns an unexpectedly accepted input into an ordinary mismatch showing
            // `(valid)`, where reading an empty optional with value() would throw.
            EXPECT_EQ(text.value_or("(valid)"), c.text);
        }
    }
}

TEST(ProtoError, DisplayTexts) {
    using E = uc_proto::error::Error;
    // The count set on the next line is the number shown after `found` when this error is wrapped
    // in InvalidIdentifier below.
    common::uuid::Error uuid_error{common::uuid::Error::Kind::InvalidLength};
    uuid_error.count = 3;
    EXPECT_EQ(E(E::NotFound{}).display(), "Entity not found.");
    EXPECT_EQ(E(E::AlreadyExists{}).display(), "Already exists");
    EXPECT_EQ(E(E::InvalidTableLocation{"s3://x"}).display(), "Invalid table location: s3://x");
    EXPECT_EQ(E::invalid_argument("bad").display(), "Invalid Argument: bad");
    EXPECT_EQ(E(E::Unauthenticated{"no token"}).display(), "Unauthenticated: no token");
    EXPECT_EQ(E(E::InvalidIdentifier{uuid_error}).display(), "Invalid identifier: invalid length: found 3");
    EXPECT_EQ(E(E::Generic{"boom"}).display(), "Generic error: boom");
    // The second and third fields are line and column, added after the message. SerDe and
    // InvalidArgument differ in that SerDe's display has no prefix of its own.
    EXPECT_EQ(E(E::SerDe{{"expected value", 1, 5}}).display(), "expected value at line 1 column 5");
    // With line and column both zero the position is left out, and the message stands alone.
    EXPECT_EQ(E(E::SerDe{{"missing field `name`", 0, 0}}).display(), "missing field `name`");
    EXPECT_EQ(E(E::InvalidUrl{common::url::ParseError::EmptyHost}).display(), "invalid url: empty host");
    EXPECT_EQ(E(E::Conflict{}).display(), "Conflict");
    // variant_name() gives the bare name of the variant whatever the fields hold, so a
    // default-built SerDe is enough for the check below.
    EXPECT_EQ(E(E::Conflict{}).variant_name(), "Conflict");
    EXPECT_EQ(E(E::SerDe{}).variant_name(), "SerDe");
}

}  // namespace
