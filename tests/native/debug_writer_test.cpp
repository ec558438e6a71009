// Debug texts: string escaping with the printability rules, the one-line form
// and the multi-line form of error reports.
#include <gtest/gtest.h>

#include "common/debug/writer.hpp"

using common::debug::Writer;

namespace {
std::string debug_quoted(std::string_view s) {
    std::string out;
    common::debug::append_quoted(out, s);
    return out;
}
}  // namespace

TEST(DebugString, EscapesAndPrintability) {
    EXPECT_EQ(debug_quoted("a\"b\\c\td\ne\rf"), R"("a\"b\\c\td\ne\rf")");
    // The length is given because a plain C string would end at the NUL and leave nothing to
    // escape.
    EXPECT_EQ(debug_quoted(std::string("\0", 1)), R"("\0")");
    EXPECT_EQ(debug_quoted("it's \xC3\xA9 \xF0\x9F\x98\x80"), "\"it's \xC3\xA9 \xF0\x9F\x98\x80\"");
    // no-break space, soft hyphen, zero-width space, combining acute, DEL, bell
    EXPECT_EQ(debug_quoted("\xC2\xA0|\xC2\xAD|\xE2\x80\x8B|\xCC\x81|\x7F|\x07"),
              R"("\u{a0}|\u{ad}|\u{200b}|\u{301}|\u{7f}|\u{7}")");
    // private use, unassigned, line separator, a non-character; printable CJK and Cyrillic
    EXPECT_EQ(debug_quoted("\xEE\x80\x80|\xF1\x80\x80\x80\xF3\xB0\x80\x80|\xE2\x80\xA8|\xEF\xBF\xBE|\xE4\xB8\xAD\xD0\x96"),
              "\"\\u{e000}|\\u{40000}\\u{f0000}|\\u{2028}|\\u{fffe}|\xE4\xB8\xAD\xD0\x96\"");
    // Combining marks below U+0300 are not grapheme extenders here; bytes that
    // are not UTF-8 still print.
    EXPECT_EQ(debug_quoted("\xCB\x86"), "\"\xCB\x86\"");
    EXPECT_EQ(debug_quoted("a\xFF"), R"("a\x{ff}")");
    EXPECT_TRUE(common::debug::is_grapheme_extend(0x301));
    EXPECT_FALSE(common::debug::is_printable(0x3000));  // ideographic space
    EXPECT_TRUE(common::debug::is_printable(0x20));
}

namespace {
// A model-shaped value written through the Writer in either form.
void write_sample(Writer& w) {
    // The calls follow one pattern: `field` names a member, then exactly one value follows, either
    // a single call or a begin/end pair. No separators or indentation are written here; the writer
    // adds them, so the same calls serve both forms.
    w.begin_struct("Table");
    w.field("name");
    w.str("t");
    w.field("table_type");
    w.unknown_enum(6);
    w.field("columns");
    w.begin_list();
    w.begin_struct("Column");
    w.field("position");
    w.begin_tuple("Some");
    w.int64(0);
    w.end_tuple();
    w.end_struct();
    w.end_list();
    w.field("comment");
    w.none();
    w.field("properties");
    w.begin_map();
    w.str("k");
    w.str("v");
    w.end_map();
    w.field("view_dependencies");
    w.unit("MessageField::Unset");
    w.field("secret");
    // No value is passed, so the text can hold none; the mark prints without quotes, unlike the
    // string "t".
    w.redacted();
    w.field("tags");
    // An empty list stays `[]` in both forms, with no line break between the brackets.
    w.begin_list();
    w.end_list();
    w.field("bytes");
    w.bytes("\x01\x02");
    w.field("n");
    // Written as 1.0: a float keeps its fraction, which sets it apart from the integer 0 above.
    w.float64(1);
    w.end_struct();
}
}  // namespace

TEST(DebugWriter, OneLineForm) {
    std::string out;
    Writer w(out);
    write_sample(w);
    EXPECT_EQ(out,
              "Table { name: \"t\", table_type: Unknown(6), columns: [Column { position: Some(0) }], comment: None, "
              "properties: {\"k\": \"v\"}, view_dependencies: MessageField::Unset, secret: [REDACTED], tags: [], "
              "bytes: [1, 2], n: 1.0 }");
}

TEST(DebugWriter, PrettyForm) {
    std::string out;
    // The second argument selects the multi-line form: four blanks per level, one item per line
    // and a comma after the last item too. Tuples and lists of numbers are broken up as well, so
    // `Some(0)` takes three lines.
    Writer w(out, true);
    write_sample(w);
    EXPECT_EQ(out,
              "Table {\n"
              "    name: \"t\",\n"
              "    table_type: Unknown(\n"
              "        6,\n"
              "    ),\n"
              "    columns: [\n"
              "        Column {\n"
              "            position: Some(\n"
              "                0,\n"
              "            ),\n"
              "        },\n"
              "    ],\n"
              "    comment: None,\n"
              "    properties: {\n"
              "        \"k\": \"v\",\n"
              "    },\n"
              "    view_dependencies: MessageField::Unset,\n"
              "    secret: [REDACTED],\n"
              "    tags: [],\n"
              "    bytes: [\n"
              "        1,\n"
              "        2,\n"
              "    ],\n"
              "    n: 1.0,\n"
              "}");
}

TEST(DebugWriter, ErrorChainsAndBareNames) {
    std::string out;
    Writer w(out, true);
    w.begin_tuple("Common");
    w.begin_tuple("InvalidArgument");
    w.str("x");
    w.end_tuple();
    w.end_tuple();
    EXPECT_EQ(out, "Common(\n    InvalidArgument(\n        \"x\",\n    ),\n)");
    out.clear();
    Writer one(out);
    // Two values at the top level run together, as no separator is added there, and a struct
    // without fields is its name alone, without braces.
    one.unit("Conflict");
    one.begin_struct("Empty");
    one.end_struct();
    EXPECT_EQ(out, "ConflictEmpty");
    out.clear();
    Writer raw(out, true);
    raw.begin_tuple("Json");
    // Text that is already laid out is indented again at each line break: `line: 1,` comes with
    // four blanks and ends up with eight inside the tuple.
    raw.raw("Error {\n    line: 1,\n}");
    raw.end_tuple();
    EXPECT_EQ(out, "Json(\n    Error {\n        line: 1,\n    },\n)");
}
