// The model's map and unknown-field containers, and the record reader's
// sizing of long lists: the cases where their layout could show through.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/model/types.hpp"
#include "json_test_records.hpp"

namespace {

namespace m = common::model;
using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries_of(const m::StringMap& map) { return Entries(map.begin(), map.end()); }

TEST(StringMap, KeepsKeysSortedAndUniqueWhateverTheInsertionOrder) {
    m::StringMap map;
    map["b"] = "2";
    map.insert_or_assign("a", "1");
    map.emplace("c", "3");
    map.emplace("a", "ignored");        // present: the entry stays
    map.insert_or_assign("b", "two");  // present: the value is replaced
    EXPECT_EQ(entries_of(map), (Entries{{"a", "1"}, {"b", "two"}, {"c", "3"}}));
    EXPECT_EQ(map.count("b"), 1u);
    EXPECT_EQ(map.find("zz"), map.end());
    EXPECT_EQ(map.at("c"), "3");
    EXPECT_THROW(map.at("zz"), std::out_of_range);
    EXPECT_EQ(map.erase("b"), 1u);
    EXPECT_EQ(map.erase("b"), 0u);
    EXPECT_EQ(entries_of(map), (Entries{{"a", "1"}, {"c", "3"}}));

    // A braced list keeps the first of repeated keys, like std::map.
    m::StringMap listed = {{"k", "first"}, {"a", ""}, {"k", "second"}};
    EXPECT_EQ(entries_of(listed), (Entries{{"a", ""}, {"k", "first"}}));
    m::StringMap same = {{"a", ""}, {"k", "first"}};
    EXPECT_EQ(listed, same);
}

// The entries `in` as a map takes them: sorted by key (bytes unsigned),
// of repeated keys the later one.
Entries reference_of(const Entries& in) {
    std::map<std::string, std::string> ref;
    for (const auto& [k, v] : in) ref.insert_or_assign(k, v);
    return Entries(ref.begin(), ref.end());
}

// Many entries whose keys share their first eight bytes or differ only
// past them, repeat, hold a NUL or bytes above 0x7F, in a scrambled order.
Entries scrambled(std::size_t n, std::size_t repeat_every) {
    Entries out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (i * 7919) % n;
        std::string key = k % 3 == 0 ? "shared-prefix/" + std::to_string(k) : "k" + std::to_string(k);
        if (k % 5 == 0) key += std::string(1, '\0');
        if (k % 11 == 0) key = "\xff" + key;
        if (repeat_every != 0 && i % repeat_every == 0) key = "again";
        out.emplace_back(key, "v" + std::to_string(i));
    }
    return out;
}

TEST(StringMap, AssignEntriesSortsAndLetsTheLaterKeyWin) {
    const Entries cases[] = {
        {},
        {{"a", "1"}, {"b", "2"}},
        {{"b", "2"}, {"a", "1"}},
        {{"k", "1"}, {"a", "x"}, {"k", "2"}, {"k", "3"}},
        {{"", "e"}, {"", "f"}},
        {{"a", "1"}, {std::string("a\0", 2), "2"}, {"a", "3"}},
        {{"same8bytes-b", "1"}, {"same8bytes-a", "2"}, {"same8bytes", "3"}, {"same8bytes-a", "4"}},
        {{"\xff", "high"}, {"z", "low"}},
        scrambled(100, 0),
        scrambled(300, 0),
        scrambled(300, 7),
        scrambled(129, 2),
    };
    // Both ways in: entries moved from an array, and a vector taken whole.
    for (const bool whole : {false, true}) {
        for (const Entries& c : cases) {
            m::StringMap map = {{"old", "gone"}};
            Entries in = c;
            if (whole) {
                map.assign_entries(std::move(in));
            } else {
                map.assign_entries(in.data(), in.size());
            }
            EXPECT_EQ(entries_of(map), reference_of(c)) << "whole " << whole << ", " << c.size() << " entries";
        }
    }
}

TEST(UnknownFieldList, CopiesDeeplyAndComparesByContent) {
    m::UnknownFieldList a;
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.begin(), a.end());
    m::UnknownField group{3, m::UnknownField::Kind::Group, 0, {}, {}};
    group.group.push_back({4, m::UnknownField::Kind::LengthDelimited, 0, "inner", {}});
    a.push_back(group);
    m::UnknownFieldList b = a;
    EXPECT_EQ(a, b);
    b[0].group[0].bytes = "changed";  // the copy owns its fields
    EXPECT_NE(a, b);
    EXPECT_EQ(a[0].group[0].bytes, "inner");
    m::UnknownFieldList moved = std::move(b);
    EXPECT_EQ(moved.size(), 1u);
    b = a;  // a moved-from list takes a new value
    EXPECT_EQ(a, b);
    b.clear();
    EXPECT_EQ(b, m::UnknownFieldList{});
    EXPECT_EQ(sizeof(m::UnknownFieldList), sizeof(void*));
}

// Long lists of records large in the body get room planned from the bytes
// their first elements took; the elements and their order are unchanged and
// the room stays close to the size.
TEST(JsonLists, LongListsOfLargeRecords) {
    for (int n : {17, 33, 1000}) {
        std::string body = "{\"tables\":[";
        for (int i = 0; i < n; ++i) {
            body += i ? "," : "";
            body += R"({"name":"t)" + std::to_string(i) + R"(","comment":")" + std::string(2000, 'c') + "\"}";
        }
        body += "]}";
        jt::ListTablesResponse page;
        ASSERT_EQ(jt::read_error(body, jt::kListTablesRecord, &page), "") << n;
        ASSERT_EQ(page.tables.size(), static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) ASSERT_EQ(page.tables[i].name, "t" + std::to_string(i));
        EXPECT_LE(page.tables.capacity(), page.tables.size() + page.tables.size() / 4) << n;
    }
    // A long list followed by a large value: the estimate would be far too
    // high, and the list still ends up at its size.
    std::string body = "{\"tables\":[";
    for (int i = 0; i < 40; ++i) body += (i ? "," : "") + std::string("{\"name\":\"t\"}");
    body += "],\"next_page_token\":\"" + std::string(4 << 20, 'p') + "\"}";
    jt::ListTablesResponse page;
    ASSERT_EQ(jt::read_error(body, jt::kListTablesRecord, &page), "");
    EXPECT_EQ(page.tables.size(), 40u);
    EXPECT_LE(page.tables.capacity(), 50u);
}

}  // namespace
