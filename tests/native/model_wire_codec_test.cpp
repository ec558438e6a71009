// The binary codec engine over the probe schema (proto/probe/v1/wire.proto):
// the bytes it writes, its merge rules, and the limits and error texts of
// its two dialects. Round trips against google.protobuf are in
// tests/test_wire_codec.py.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/model/block_cache.hpp"
#include "common/model/engine.hpp"
#include "common/wire/codec.hpp"
#include "probe/probe/v1/wire.gen.hpp"

namespace {

namespace wire = common::wire;
using namespace probe::v1;

std::string hex(std::string_view s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}

void put_varint(std::string& s, std::uint64_t v) {
    while (v >= 0x80) {
        s += static_cast<char>(v | 0x80);
        v >>= 7;
    }
    s += static_cast<char>(v);
}

// A length-delimited field.
std::string ld(std::uint32_t number, std::string_view payload) {
    std::string s;
    put_varint(s, (std::uint64_t{number} << 3) | 2);
    put_varint(s, payload.size());
    s += payload;
    return s;
}

template <class M>
std::string decode_error(std::string_view in, const wire::Dialect& d = wire::kFileServiceDialect) {
    M m;
    std::string error;
    return wire::merge(in, m, d, error) ? "" : error;
}

TEST(WireCodec, WritesFieldsByPresence) {
    Scalars s;
    EXPECT_EQ(wire::encode(s), "");  // every default: nothing
    s.f_bool = true;
    s.f_int32 = -1;
    s.f_sint32 = -1;
    s.f_double = -0.0;  // not all zero bits: written
    EXPECT_EQ(hex(wire::encode(s)), "09 00 00 00 00 00 00 00 80 18 FF FF FF FF FF FF FF FF FF 01 38 01 68 01");

    Optionals o;
    o.o_int32 = -1;
    o.o_string = "";
    o.o_int64 = 0;
    EXPECT_EQ(hex(wire::encode(o)), "18 FF FF FF FF FF FF FF FF FF 01 20 00 72 00");
    o = {};
    o.o_message = Scalars{};  // set but empty
    EXPECT_EQ(hex(wire::encode(o)), "8A 01 00");

    Lists l;
    l.r_string = {"", "a"};
    l.r_int32 = {1, -1};
    l.u_int32 = {1, 2};
    l.r_enum = {2, -3};
    EXPECT_EQ(hex(wire::encode(l)),
              "1A 0B 01 FF FF FF FF FF FF FF FF FF 01 72 00 72 01 61 82 01 0B 02 FD FF FF FF FF FF FF FF FF 01 "
              "90 01 01 90 01 02");

    Maps m;
    m.by_name.push_back({});  // an empty key and an empty value are written
    EXPECT_EQ(hex(wire::encode(m)), "1A 04 0A 00 12 00");

    Choice c;
    common::model::select(c, &Choice::p_int64);  // a member holding its default is written
    EXPECT_EQ(hex(wire::encode(c)), "18 00");
    EXPECT_EQ(wire::encoded_size(&c, Choice_message_table), 2u);
}

TEST(WireCodec, UnknownFieldsComeBackAfterTheKnownOnesInTheOrderRead) {
    // Unknown 13 (a non-minimal varint), then known 1, then unknown 12 (a
    // group holding an unknown field).
    std::string in = bytes({0x68, 0x81, 0x80, 0x00, 0x0A, 0x00, 0x63, 0x10, 0x05, 0x64});
    Everything m;
    std::string error;
    ASSERT_TRUE(wire::merge(in, m, wire::kSchedulerDialect, error)) << error;
    ASSERT_EQ(m.unknown_fields.size(), 2u);
    EXPECT_EQ(hex(wire::encode(m)), "0A 00 68 01 63 10 05 64");
}

TEST(WireCodec, MergeRules) {
    Everything m;
    std::string error;
    Scalars a;
    a.f_string = "first";
    a.f_int32 = 5;
    Scalars b;
    b.f_string = "second";
    // A later scalar replaces, a second nested message merges into the first.
    std::string in = ld(1, wire::encode(a)) + ld(1, wire::encode(b));
    ASSERT_TRUE(wire::merge(in, m, wire::kFileServiceDialect, error)) << error;
    EXPECT_EQ(m.scalars->f_string, "second");
    EXPECT_EQ(m.scalars->f_int32, 5);

    // A oneof takes the later member; the same member merges.
    Choice c;
    std::string picks = bytes({0x12, 0x01, 'x', 0x18, 0x07});
    ASSERT_TRUE(wire::merge(picks, c, wire::kSchedulerDialect, error));
    EXPECT_TRUE(common::model::is_active(c, &Choice::p_int64));
    EXPECT_EQ(c.p_int64, 7);
    EXPECT_EQ(c.p_string, "");
    Scalars s1;
    s1.f_string = "m";
    Scalars s2;
    s2.f_int64 = 9;
    ASSERT_TRUE(wire::merge(ld(4, wire::encode(s1)) + ld(4, wire::encode(s2)), c, wire::kSchedulerDialect, error));
    ASSERT_TRUE(common::model::is_active(c, &Choice::p_message));
    EXPECT_EQ(c.p_message->f_string, "m");
    EXPECT_EQ(c.p_message->f_int64, 9);

    // Map entries: the later key wins, an entry without a key has the empty
    // key, an entry's extra field is dropped.
    Maps maps;
    std::string entries = ld(1, bytes({0x0A, 0x01, 'k', 0x12, 0x01, '1'})) +
                          ld(1, bytes({0x0A, 0x01, 'k', 0x12, 0x01, '2', 0x18, 0x05})) +
                          ld(1, bytes({0x12, 0x01, 'v'})) + ld(2, bytes({0x08, 0x03, 0x12, 0x01, 'a'})) +
                          ld(2, bytes({0x08, 0x03, 0x12, 0x01, 'b'}));
    ASSERT_TRUE(wire::merge(entries, maps, wire::kSchedulerDialect, error)) << error;
    EXPECT_EQ(maps.labels.size(), 2u);
    EXPECT_EQ(maps.labels.at("k"), "2");
    EXPECT_EQ(maps.labels.at(""), "v");
    ASSERT_EQ(maps.by_int.size(), 1u);
    EXPECT_EQ(maps.by_int[0].key, 3);
    EXPECT_EQ(maps.by_int[0].value, "b");
    EXPECT_EQ(hex(wire::encode(maps)), "0A 05 0A 00 12 01 76 0A 06 0A 01 6B 12 01 32 12 05 08 03 12 01 62");

    // Packed and unpacked forms are both read for a numeric list.
    Lists l;
    ASSERT_TRUE(wire::merge(bytes({0x18, 0x01, 0x1A, 0x02, 0x02, 0x03, 0x90, 0x01, 0x04}), l,
                            wire::kFileServiceDialect, error));
    EXPECT_EQ(l.r_int32, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(l.u_int32, (std::vector<std::int32_t>{4}));
}

TEST(WireCodec, ScalarsRoundTripAtTheirLimits) {
    Scalars s;
    s.f_double = std::nan("");
    s.f_float = -1.5f;
    s.f_int32 = INT32_MIN;
    s.f_int64 = INT64_MIN;
    s.f_uint32 = UINT32_MAX;
    s.f_uint64 = UINT64_MAX;
    s.f_sint32 = INT32_MIN;
    s.f_sint64 = INT64_MAX;
    s.f_fixed32 = 0x01020304;
    s.f_fixed64 = 0x0102030405060708;
    s.f_sfixed32 = -2;
    s.f_sfixed64 = -3;
    s.f_bool = true;
    s.f_string = "\xc3\xa9";
    s.f_bytes = std::string("\xff\x00", 2);
    s.f_enum = Level::NEGATIVE;
    std::string once = wire::encode(s);
    Scalars back;
    std::string error;
    ASSERT_TRUE(wire::merge(once, back, wire::kFileServiceDialect, error)) << error;
    EXPECT_TRUE(std::isnan(back.f_double));
    EXPECT_EQ(back.f_int64, INT64_MIN);
    EXPECT_EQ(back.f_uint64, UINT64_MAX);
    EXPECT_EQ(back.f_sint32, INT32_MIN);
    EXPECT_EQ(back.f_sint64, INT64_MAX);
    EXPECT_EQ(back.f_sfixed64, -3);
    EXPECT_EQ(back.f_enum.value_number(), -3);
    EXPECT_EQ(back.f_bytes, s.f_bytes);
    EXPECT_EQ(wire::encode(back), once);
    // zigzag: -1 is 1, INT32_MIN is 0xFFFFFFFF
    Scalars z;
    z.f_sint32 = -1;
    EXPECT_EQ(hex(wire::encode(z)), "38 01");
}

TEST(WireCodec, ErrorTexts) {
    const std::string tag_99_varint = bytes({0x98, 0x06, 0x00});
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {"", ""},
        {bytes({0x00}), "invalid field number"},
        {bytes({0x07}), "invalid wire type: 7"},
        {bytes({0x06}), "invalid wire type: 6"},
        {bytes({0x9C, 0x06}), "invalid wire type: 4"},            // field 99, an end-group tag
        {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid field number"},  // a tag of 2^32
        {bytes({0x98, 0x06}), "unexpected end of buffer"},
        {bytes({0x98, 0x06, 0x80}), "unexpected end of buffer"},
        {bytes({0x98, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         "varint exceeded maximum length of 10 bytes"},
        {bytes({0x98, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), ""},
        {bytes({0x98, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), ""},  // long zero
        {bytes({0x99, 0x06, 1, 2, 3}), "unexpected end of buffer"},  // fixed64 cut short
        {bytes({0x9D, 0x06, 1, 2, 3}), "unexpected end of buffer"},  // fixed32 cut short
        {bytes({0x9A, 0x06, 0x05, 'a'}), "unexpected end of buffer"},
        {bytes({0x63, 0x6C}), "invalid end-group tag: field number 13"},
        {bytes({0x63, 0x08, 0x01}), "unexpected end of buffer"},
        {bytes({0x63, 0x64}), ""},
        {bytes({0x08, 0x01}), "wire type mismatch on field 1: expected 2, got 0"},
        {ld(1, bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8})), "wire type mismatch on field 4: expected 0, got 1"},
        {ld(1, bytes({0x72, 0x01, 0xFF})), "invalid UTF-8 in string field"},
        {ld(1, bytes({0x72, 0x03, 0xED, 0xA0, 0x80})), "invalid UTF-8 in string field"},  // a surrogate
        {ld(1, bytes({0x72, 0x02, 0xC0, 0x80})), "invalid UTF-8 in string field"},        // overlong
        {ld(1, bytes({0x7A, 0x01, 0xFF})), ""},                                           // bytes: no check
        {ld(4, ld(1, bytes({0x0A, 0x01, 0xFF}))), "invalid UTF-8 in string field"},       // a map key
        {ld(1, bytes({0x72, 0x05, 'a'})), "unexpected end of buffer"},
        // A nested message one byte shorter than its last field.
        {bytes({0x0A, 0x02, 0x72, 0x01, 'a'}), "unexpected end of buffer"},
        {bytes({0x0A, 0x05, 0x72, 0x01, 'a'}), "unexpected end of buffer"},
        {tag_99_varint, ""},
        // Map entries: of strings (labels, 1) and of messages (by_name, 3).
        {ld(4, ld(1, bytes({0x12, 0x05, 'a'}))), "unexpected end of buffer"},
        {ld(4, ld(1, bytes({0x10, 0x01}))), "wire type mismatch on field 2: expected 2, got 0"},
        {ld(4, ld(1, bytes({0x0F}))), "invalid wire type: 7"},
        {ld(4, ld(1, bytes({0x98, 0x06, 0x00, 0x0A, 0x01, 'k'}))), ""},  // field 99 skipped
        {ld(4, ld(3, bytes({0x0A, 0x01, 0xFF}))), "invalid UTF-8 in string field"},
        {ld(4, ld(3, bytes({0x12, 0x03, 0x72, 0x01}))), "unexpected end of buffer"},
        {ld(4, bytes({0x0A, 0x05, 0x0A})), "unexpected end of buffer"},
        {ld(4, bytes({0x1A, 0x05, 0x0A})), "unexpected end of buffer"},
        {ld(4, bytes({0x18, 0x01})), "wire type mismatch on field 3: expected 2, got 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_error<Everything>(c.in), c.error) << hex(c.in);
        EXPECT_EQ(decode_error<Everything>(c.in, wire::kSchedulerDialect), c.error) << hex(c.in);
    }
}

// `levels` nodes nested below the top-level message (Everything.node, then
// Node.child).
std::string nested_nodes(int levels) {
    std::string inner;
    for (int i = 1; i < levels; ++i) inner = ld(2, inner);
    return ld(6, inner);
}

std::string nested_groups(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += static_cast<char>(0x63);  // start group 12
    for (int i = 0; i < levels; ++i) s += static_cast<char>(0x64);
    return s;
}

TEST(WireCodec, DepthLimit) {
    for (const wire::Dialect* d : {&wire::kFileServiceDialect, &wire::kSchedulerDialect}) {
        EXPECT_EQ(decode_error<Everything>(nested_nodes(100), *d), "");
        EXPECT_EQ(decode_error<Everything>(nested_nodes(101), *d), "recursion limit exceeded");
        EXPECT_EQ(decode_error<Everything>(nested_groups(100), *d), "");
        EXPECT_EQ(decode_error<Everything>(nested_groups(101), *d), "recursion limit exceeded");
        // Inside a nested message, one level less is left for groups.
        EXPECT_EQ(decode_error<Everything>(ld(6, nested_groups(99)), *d), "");
        EXPECT_EQ(decode_error<Everything>(ld(6, nested_groups(100)), *d), "recursion limit exceeded");
    }
    // The encoder writes what it reads, at any depth.
    Everything m;
    std::string error;
    ASSERT_TRUE(wire::merge(nested_nodes(100), m, wire::kFileServiceDialect, error));
    EXPECT_EQ(wire::encode(m), nested_nodes(100));
}

TEST(WireCodec, UnknownFieldBudget) {
    const std::string tag_99 = bytes({0x98, 0x06, 0x00});
    std::string in;
    for (int i = 0; i < 1'000'000; ++i) in += bytes({0x98, 0x06, 0x00});
    EXPECT_EQ(decode_error<Everything>(in), "");
    EXPECT_EQ(decode_error<Everything>(in + bytes({0x98, 0x06, 0x00})), "unknown field limit exceeded");
    // A group counts, and so does each field inside it.
    std::string groups;
    for (int i = 0; i < 499'999; ++i) groups += bytes({0x63, 0x08, 0x00, 0x64});
    EXPECT_EQ(decode_error<Everything>(groups + tag_99 + tag_99), "");
    EXPECT_EQ(decode_error<Everything>(groups + tag_99 + tag_99 + tag_99), "unknown field limit exceeded");
    // Fields that a map entry drops cost nothing.
    std::string entries;
    for (int i = 0; i < 1'000'001; ++i) entries += bytes({0x18, 0x00});
    EXPECT_EQ(decode_error<Maps>(ld(1, entries)), "");
}

TEST(WireCodec, SchedulerLimitsAloneSpendElementMemoryAndBoundNestedLengths) {
    // 300,000 list elements of a message are more than 32 MiB in memory.
    std::string in;
    for (int i = 0; i < 300'000; ++i) in += bytes({0x8A, 0x01, 0x00});
    EXPECT_EQ(decode_error<Lists>(in), "");
    EXPECT_EQ(decode_error<Lists>(in, wire::kSchedulerDialect), "element memory limit exceeded");
    // A nested length of 2^31.
    std::string huge = bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x08});
    EXPECT_EQ(decode_error<Everything>(huge), "unexpected end of buffer");
    EXPECT_EQ(decode_error<Everything>(huge, wire::kSchedulerDialect), std::string(wire::text::kSizeLimit));
}

TEST(WireCodec, VarintsOfEveryLengthReadBack) {
    // Each length from one to ten bytes, at the end of the input and with
    // more bytes after it (read a word at a time).
    for (int bits = 0; bits <= 64; ++bits) {
        const std::uint64_t v = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1 + (bits % 3 == 0 ? 1 : 0);
        Scalars s;
        s.f_uint64 = v;
        for (const std::string& after : {std::string(), std::string(wire::encode(Scalars{.f_bytes = "0123456789"}))}) {
            Scalars back;
            std::string error;
            ASSERT_TRUE(wire::merge(wire::encode(s) + after, back, wire::kFileServiceDialect, error)) << error;
            EXPECT_EQ(back.f_uint64, v) << bits;
        }
    }
}

TEST(WireCodec, VarintsOfEveryLengthAreWrittenMinimal) {
    // Singular and packed (a run longer than the writer's room is made for
    // at a time), each length from one to ten bytes, byte by byte.
    std::vector<std::uint64_t> values;
    for (int bits = 0; bits <= 64; ++bits) {
        const std::uint64_t top = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
        values.push_back(top);
        if (bits < 64) values.push_back(top + 1);
    }
    std::string packed;
    Lists l;
    for (std::uint64_t v : values) {
        Scalars s;
        s.f_uint64 = v;
        std::string want;
        if (v != 0) {
            want = "\x30";
            put_varint(want, v);
        }
        EXPECT_EQ(hex(wire::encode(s)), hex(want)) << v;
        put_varint(packed, v);
        l.r_uint64.push_back(v);
        l.r_int64.push_back(static_cast<std::int64_t>(v));
    }
    std::string want;
    put_varint(want, (4 << 3) | 2);
    put_varint(want, packed.size());
    want += packed;
    put_varint(want, (6 << 3) | 2);
    put_varint(want, packed.size());
    want += packed;
    EXPECT_EQ(hex(wire::encode(l)), hex(want));
}

TEST(WireCodec, EveryByteOfAShortStringIsCheckedForUtf8) {
    // Short strings are checked a word or half-word at a time, overlapping:
    // a bad byte at any place of any length is found, a good two-byte
    // character anywhere is let through.
    for (std::size_t n = 1; n <= 20; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            std::string bad(n, 'a');
            bad[at] = static_cast<char>(0xFF);
            EXPECT_EQ(decode_error<Scalars>(ld(14, bad)), "invalid UTF-8 in string field") << n << " " << at;
            EXPECT_EQ(decode_error<Maps>(ld(1, ld(1, "k") + ld(2, bad))), "invalid UTF-8 in string field")
                << n << " " << at;
            if (at + 1 == n) continue;
            std::string good(n, 'a');
            good[at] = static_cast<char>(0xC3);
            good[at + 1] = static_cast<char>(0xA9);
            Scalars s;
            std::string error;
            ASSERT_TRUE(wire::merge(ld(14, good), s, wire::kFileServiceDialect, error)) << error;
            EXPECT_EQ(s.f_string, good);
        }
    }
}

TEST(WireCodec, PackedRunsSpendTheElementBudgetAsSingleElementsWould) {
    // 32 MiB hold 4,194,304 eight-byte elements; what comes first in a run
    // (a bad element, the budget's end, a cut element) names the error.
    const std::size_t fit = (32u << 20) / 8;
    auto run = [](std::uint32_t number, const std::string& payload) { return ld(number, payload); };
    const std::string zeros8(fit * 8, '\0');
    struct Case {
        const char* what;
        std::string in;
        std::string file, scheduler;
    };
    const std::vector<Case> cases = {
        {"fixed64 at the budget", run(10, zeros8), "", ""},
        {"fixed64 one over", run(10, zeros8 + std::string(8, '\0')), "", "element memory limit exceeded"},
        {"fixed64 cut", run(10, std::string(9, '\0')), "unexpected end of buffer", "unexpected end of buffer"},
        {"int64 at the budget", run(4, std::string(fit, '\0')), "", ""},
        {"int64 one over", run(4, std::string(fit + 1, '\0')), "", "element memory limit exceeded"},
        {"int64 bad before the end", run(4, std::string(11, '\x80')), "varint exceeded maximum length of 10 bytes",
         "varint exceeded maximum length of 10 bytes"},
        {"int64 cut", run(4, bytes({0x01, 0x80})), "unexpected end of buffer", "unexpected end of buffer"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_error<Lists>(c.in), c.file) << c.what;
        EXPECT_EQ(decode_error<Lists>(c.in, wire::kSchedulerDialect), c.scheduler) << c.what;
    }
    Lists l;
    std::string error;
    ASSERT_TRUE(wire::merge(run(10, bytes({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})) +
                                run(1, bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})) + run(7, bytes({0x01, 0x02})),
                            l, wire::kSchedulerDialect, error))
        << error;
    EXPECT_EQ(l.r_fixed64, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(l.r_double, (std::vector<double>{1.0}));
    EXPECT_EQ(l.r_sint32, (std::vector<std::int32_t>{-1, 1}));
}

TEST(WireCodec, ListsOfStringsSpendTheElementBudgetOncePerStringRead) {
    // 32 MiB hold 1,048,576 strings; a bad string at the budget's end fails
    // as itself. Bytes are not checked for UTF-8.
    const std::size_t fit = (32u << 20) / sizeof(std::string);
    std::string empties;
    for (std::size_t i = 0; i < fit; ++i) empties += bytes({0x72, 0x00});
    const std::string bad = ld(14, "\xFF");
    EXPECT_EQ(decode_error<Lists>(empties, wire::kSchedulerDialect), "");
    EXPECT_EQ(decode_error<Lists>(empties + ld(14, "a")), "");
    EXPECT_EQ(decode_error<Lists>(empties + ld(14, "a"), wire::kSchedulerDialect), "element memory limit exceeded");
    EXPECT_EQ(decode_error<Lists>(empties + bad, wire::kSchedulerDialect), "invalid UTF-8 in string field");
    EXPECT_EQ(decode_error<Lists>(empties + ld(14, "").substr(0, 1), wire::kSchedulerDialect), "unexpected end of buffer");
    Lists l;
    std::string error;
    ASSERT_TRUE(wire::merge(ld(14, "a") + ld(15, "\xFF") + ld(4, bytes({0x01})) + ld(14, "bc") + ld(15, ""), l,
                            wire::kSchedulerDialect, error))
        << error;
    EXPECT_EQ(l.r_string, (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(l.r_bytes, (std::vector<std::string>{"\xFF", ""}));
    EXPECT_EQ(l.r_int64, (std::vector<std::int64_t>{1}));
}

TEST(WireCodec, StringMapEntriesJoinTheMapInKeyOrderTheLaterWinning) {
    Maps m;
    m.labels = {{"b", "old"}, {"z", "kept"}};
    auto entry = [](std::string_view k, std::string_view v) {
        return ld(1, ld(1, k) + ld(2, v));
    };
    std::string in = entry("c", "3") + entry("a", "1") + entry("b", "new") + entry("a", "again");
    std::string error;
    ASSERT_TRUE(wire::merge(in, m, wire::kFileServiceDialect, error)) << error;
    const common::model::StringMap want = {{"a", "again"}, {"b", "new"}, {"c", "3"}, {"z", "kept"}};
    EXPECT_EQ(m.labels, want);
    EXPECT_EQ(wire::encode(m), entry("a", "again") + entry("b", "new") + entry("c", "3") + entry("z", "kept"));
}

TEST(WireCodec, StringMapEntriesAreWrittenWithTheirLengthsAtAnySize) {
    // Keys and values whose lengths, and entries whose lengths, take one
    // byte or more, in maps that fit the encoder's first buffer or grow it.
    auto entry = [](std::string_view k, std::string_view v) {
        return ld(1, ld(1, k) + ld(2, v));
    };
    const std::size_t sizes[] = {0, 1, 60, 127, 128, 300, 20000};
    for (const std::size_t ks : sizes) {
        for (const std::size_t vs : sizes) {
            Everything m;
            common::model::StringMap& labels = m.maps.mut().labels;
            std::string want;
            for (char c : {'a', 'b', 'c'}) {
                const std::string key = std::string(1, c) + std::string(ks, 'k');
                const std::string value(vs, c);
                labels[key] = value;
                want += entry(key, value);
            }
            want = ld(4, want);
            EXPECT_EQ(hex(wire::encode(m)), hex(want)) << ks << " " << vs;
            EXPECT_EQ(want.size(), wire::encoded_size(&m, Everything_message_table));
        }
    }
}

TEST(WireCodec, LargeMessagesEncodeAtTheSizeGivenAndReadBack) {
    // Well past the encoder's first buffer, at every level.
    Everything m;
    for (int i = 0; i < 300; ++i) {
        Everything& e = m.more.emplace_back();
        e.scalars.mut().f_string = std::string(static_cast<std::size_t>(i * 7), 'x');
        e.scalars.mut().f_int64 = -i;
        e.lists.mut().r_double.assign(static_cast<std::size_t>(i), 0.5);
        e.lists.mut().r_sint64.assign(static_cast<std::size_t>(i), -i);
        e.maps.mut().labels[std::to_string(i)] = std::string(100, 'v');
    }
    const std::string once = wire::encode(m);
    EXPECT_EQ(once.size(), wire::encoded_size(&m, Everything_message_table));
    Everything back;
    std::string error;
    ASSERT_TRUE(wire::merge(once, back, wire::kSchedulerDialect, error)) << error;
    EXPECT_EQ(back, m);
    EXPECT_EQ(wire::encode(back), once);
}

TEST(WireCodec, WellKnownValuesNest) {
    probe::google::protobuf::Value v;
    auto& list = common::model::select(v, &probe::google::protobuf::Value::list_value).mut();
    probe::google::protobuf::Value zero;
    common::model::select(zero, &probe::google::protobuf::Value::number_value);
    list.values.push_back(zero);
    EXPECT_EQ(hex(wire::encode(v)), "32 0B 0A 09 11 00 00 00 00 00 00 00 00");
    probe::google::protobuf::Value back;
    std::string error;
    ASSERT_TRUE(wire::merge(wire::encode(v), back, wire::kSchedulerDialect, error)) << error;
    EXPECT_EQ(back, v);
}

TEST(WireCodec, ANumberIsLeftOutOnlyWhenItsOwnValueIsZero) {
    // Values whose low bytes are all zero: a test of too few bytes would
    // take them for defaults.
    using Set = void (*)(Scalars&);
    const std::vector<std::pair<std::string_view, Set>> cases = {
        {"double", [](Scalars& s) { s.f_double = 2.0; }},
        {"float", [](Scalars& s) { s.f_float = 2.0f; }},
        {"int32", [](Scalars& s) { s.f_int32 = 1 << 24; }},
        {"int64", [](Scalars& s) { s.f_int64 = std::int64_t{1} << 56; }},
        {"uint32", [](Scalars& s) { s.f_uint32 = 1u << 31; }},
        {"uint64", [](Scalars& s) { s.f_uint64 = std::uint64_t{1} << 63; }},
        {"sint32", [](Scalars& s) { s.f_sint32 = std::numeric_limits<std::int32_t>::min(); }},
        {"sint64", [](Scalars& s) { s.f_sint64 = std::numeric_limits<std::int64_t>::min(); }},
        {"fixed32", [](Scalars& s) { s.f_fixed32 = 1u << 24; }},
        {"fixed64", [](Scalars& s) { s.f_fixed64 = std::uint64_t{1} << 60; }},
        {"sfixed32", [](Scalars& s) { s.f_sfixed32 = std::numeric_limits<std::int32_t>::min(); }},
        {"sfixed64", [](Scalars& s) { s.f_sfixed64 = std::numeric_limits<std::int64_t>::min(); }},
        {"bool", [](Scalars& s) { s.f_bool = true; }},
        {"enum", [](Scalars& s) { s.f_enum = common::model::OpenEnum<Level>::from_number(1 << 24); }},
        {"string", [](Scalars& s) { s.f_string = "s"; }},
    };
    std::string error;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        Scalars alone;  // this field set, its neighbours zero
        cases[i].second(alone);
        Scalars others;  // every other field set, this one zero
        for (std::size_t j = 0; j < cases.size(); ++j)
            if (j != i) cases[j].second(others);
        for (const Scalars* s : {&alone, &others}) {
            const std::string out = wire::encode(*s);
            EXPECT_EQ(out.size(), wire::encoded_size(s, Scalars_message_table));
            Scalars back;
            ASSERT_TRUE(wire::merge(out, back, wire::kFileServiceDialect, error)) << error;
            EXPECT_EQ(back, *s);
        }
        EXPECT_NE(wire::encode(alone), "");
    }
}

TEST(WireCodec, StringMapKeysOrderByteByByte) {
    // Keys alike in their first eight bytes, shorter and longer, a NUL and
    // a byte above ASCII, read in no order; a repeated key keeps its later value.
    const std::vector<std::pair<std::string, std::string>> read = {
        {"abcdefgh", "1"},  {std::string("abcdefgh\0", 9), "2"}, {"abcdefgha", "3"}, {"abcdefg", "4"},
        {"", "5"},          {"\xc3\xa9", "6"},                        {"b", "7"},         {"abcdefgh", "8"},
        {"abcdefgh", "9"},  {std::string("abc\0", 4), "10"},     {"abc", "11"},
    };
    std::string in;
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : read) {
        in += ld(1, ld(1, k) + ld(2, v));
        want[k] = v;
    }
    Maps m;
    std::string error;
    ASSERT_TRUE(wire::merge(in, m, wire::kFileServiceDialect, error)) << error;
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Pairs(m.labels.begin(), m.labels.end()), Pairs(want.begin(), want.end()));
}

TEST(WireCodec, LongMapsKeepOneEntryPerKeyWhereItWasFirstRead) {
    // Past the short lists compared pair by pair.
    std::string in;
    std::vector<std::int32_t> keys;
    for (std::int32_t i = 0; i < 40; ++i) keys.push_back((i * 17) % 40);
    for (std::int32_t k : keys) in += ld(2, bytes({0x08, k, 0x12, 0x01, 'a'}));
    Maps distinct;
    std::string error;
    ASSERT_TRUE(wire::merge(in, distinct, wire::kFileServiceDialect, error)) << error;
    ASSERT_EQ(distinct.by_int.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(distinct.by_int[i].key, keys[i]);

    for (std::size_t n : {12u, 40u}) {
        SCOPED_TRACE(n);
        std::string repeated;
        for (std::size_t i = 0; i < n; ++i) repeated += ld(2, bytes({0x08, keys[i], 0x12, 0x01, 'a'}));
        repeated += ld(2, bytes({0x08, keys[3], 0x12, 0x01, 'z'}));
        Maps m;
        ASSERT_TRUE(wire::merge(repeated, m, wire::kFileServiceDialect, error)) << error;
        ASSERT_EQ(m.by_int.size(), n);
        EXPECT_EQ(m.by_int[3].key, keys[3]);
        EXPECT_EQ(m.by_int[3].value, "z");
        EXPECT_EQ(m.by_int[4].key, keys[4]);
    }

    // String keys alike at both ends, short, of 8 to 16 bytes and long, one
    // repeated; in lists held on the stack and past it.
    const char* const starts[] = {"k", "mid-", "a-long-shared-start-"};
    for (int count : {21, 600}) {
        SCOPED_TRACE(count);
        std::string named;
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) names.push_back(starts[i % 3] + std::to_string(i) + "-end");
        for (const std::string& k : names) named += ld(3, ld(1, k) + ld(2, bytes({0x20, 0x01})));
        for (int r : {7, 8}) named += ld(3, ld(1, names[r]) + ld(2, bytes({0x20, 0x02})));
        Maps m;
        ASSERT_TRUE(wire::merge(named, m, wire::kFileServiceDialect, error)) << error;
        ASSERT_EQ(m.by_name.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(m.by_name[i].key, names[i]);
        EXPECT_EQ(m.by_name[7].value->f_int64, 2);
        EXPECT_EQ(m.by_name[8].value->f_int64, 2);
        EXPECT_EQ(m.by_name[9].value->f_int64, 1);
    }
}

TEST(WireCodec, FieldNumbersFarApartAreFoundUpToTheLargest) {
    Sparse s;
    s.low = "low";
    s.middle = -5;
    s.nested.mut().top = "inner";
    s.top = "top";
    const std::string out = wire::encode(s);
    EXPECT_EQ(hex(out.substr(out.size() - 9)), "FA FF FF FF 0F 03 74 6F 70");  // number 2^29 - 1
    Sparse back;
    std::string error;
    ASSERT_TRUE(wire::merge(out, back, wire::kFileServiceDialect, error)) << error;
    EXPECT_EQ(back, s);
    EXPECT_TRUE(back.unknown_fields.empty());
    // A number between two known ones is unknown and kept.
    const std::string unknown = bytes({0xC8, 0x3E, 0x01});  // 1001, varint
    Sparse with;
    ASSERT_TRUE(wire::merge(unknown + out, with, wire::kFileServiceDialect, error)) << error;
    ASSERT_EQ(with.unknown_fields.size(), 1u);
    EXPECT_EQ(with.unknown_fields[0].number, 1001u);
}

// Messages and list elements made without a value start at their defaults
// even in a block that held another message before (the cache hands back
// what was freed last, its bytes as they were).
TEST(WireCodec, ReusedBlocksStartAtTheDefaults) {
    Scalars used;
    used.f_double = 1.5;
    used.f_int64 = -7;
    used.f_bool = true;
    used.f_string = "left behind";
    used.f_enum = Level::HIGH;
    for (int round = 0; round < 3; ++round) {
        {
            common::model::MessageList<Scalars> list(3, used);
            Everything e;
            e.scalars.set(used);
        }
        common::model::MessageList<Scalars> list;
        list.emplace_back();
        list.resize(3);
        for (const Scalars& s : list) EXPECT_EQ(s, Scalars{}) << round;
        Everything e;
        EXPECT_EQ(e.scalars.mut(), Scalars{});
        EXPECT_TRUE(e.more.empty());
    }
}

TEST(WireCodec, MessagesMadeOnOneThreadAreFreedOnAnother) {
    Everything m;
    for (int i = 0; i < 300; ++i) {
        Everything& e = m.more.emplace_back();
        e.scalars.mut().f_string = std::to_string(i);
        e.node.mut().child.mut().name = "child";
        e.lists.mut().r_int32 = {i};  // a message of more than 512 bytes
    }
    const std::string in = wire::encode(m);
    std::vector<Everything> made(4);
    std::thread maker([&] {
        std::string error;
        for (Everything& e : made) ASSERT_TRUE(wire::merge(in, e, wire::kSchedulerDialect, error)) << error;
    });
    maker.join();
    for (Everything& e : made) EXPECT_EQ(e, m);
    made.clear();  // freed here, kept for this thread's next messages
    for (int round = 0; round < 2; ++round) {
        Everything again;
        std::string error;
        ASSERT_TRUE(wire::merge(in, again, wire::kSchedulerDialect, error)) << error;
        EXPECT_EQ(again, m);
    }
}

// A thread that names its cache (a decode, the teardown of a dead
// object's message) is the only one to use it: another thread at the same
// time, claiming or not, takes and keeps blocks in its own.
TEST(WireCodec, ANamedCacheServesOnlyTheThreadThatNamedIt) {
    using namespace common::model;
    const CacheClaim claim;
    EXPECT_EQ(&this_thread_blocks(), &thread_blocks);
    const BlockCache* seen = nullptr;
    const BlockCache* seen_claiming = nullptr;
    const BlockCache* own = nullptr;
    std::thread([&] {
        seen = &this_thread_blocks();
        const CacheClaim other;
        seen_claiming = &this_thread_blocks();
        own = &thread_blocks;
    }).join();
    EXPECT_EQ(seen, own);
    EXPECT_EQ(seen_claiming, own);
    EXPECT_NE(own, &thread_blocks);
    {
        const CacheClaim nested;  // already named by this thread: nothing to give back
    }
    EXPECT_EQ(&this_thread_blocks(), &thread_blocks);
    EXPECT_EQ(named_blocks.thread.load(), __builtin_thread_pointer());
}

// A child of fork runs one thread: a name another thread of the parent
// held is given back there, so the child's threads find their own caches.
TEST(WireCodec, AForkedChildDropsANameAnotherThreadHeld) {
    using namespace common::model;
    std::atomic<bool> named{false}, done{false};
    std::thread holder([&] {
        const CacheClaim claim;
        named = true;
        while (!done.load()) std::this_thread::yield();
    });
    while (!named.load()) std::this_thread::yield();
    ASSERT_NE(named_blocks.thread.load(), nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const bool given_back = named_blocks.thread.load() == nullptr && &this_thread_blocks() == &thread_blocks;
        _exit(given_back ? 0 : 1);
    }
    done = true;
    holder.join();
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WireCodec, ThreadsDecodingAndDroppingMessagesAtOnceKeepTheirOwnBlocks) {
    Everything m;
    for (int i = 0; i < 100; ++i) {
        Everything& e = m.more.emplace_back();
        e.scalars.mut().f_string = "value " + std::to_string(i);
        e.node.mut().child.mut().name = "child";
    }
    const std::string in = wire::encode(m);
    std::atomic<bool> start{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!start.load()) std::this_thread::yield();
            std::string error;
            for (int round = 0; round < 200; ++round) {
                auto e = std::make_unique<Everything>();
                if (!wire::merge(in, *e, wire::kSchedulerDialect, error) || !(*e == m)) ++wrong;
                const common::model::CacheClaim teardown;
                e.reset();
            }
        });
    }
    start = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
