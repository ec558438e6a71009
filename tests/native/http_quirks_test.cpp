// libcurl's quirks: a version never measured is taken as the nearest
// measured release of its line, and
// the entries are named once, in quirks.cpp and in docs/transport.md alike.
#include "http/quirks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

using dezudad_http::detail::kQuirkCount;
using dezudad_http::detail::kQuirks;
using dezudad_http::detail::quirk_needed;
using dezudad_http::detail::quirks_measured_on;

TEST(HttpQuirks, AVersionNeverMeasuredTakesTheNearestMeasuredReleaseOfItsLine) {
    // A 7.x as 7.88.1, an 8.x as the nearest 8 measured (8.14.1 before and
    // after it, 8.22.0 next to it), a later line and a libcurl that gave no version as the
    // nearest release measured.
    const std::pair<unsigned, unsigned> cases[] = {
        {0x074000u, 0x075801u}, {0x075800u, 0x075801u}, {0x075802u, 0x075801u}, {0x080000u, 0x080e01u},
        {0x080e00u, 0x080e01u}, {0x080e02u, 0x080e01u}, {0x081500u, 0x081600u}, {0x081601u, 0x081600u},
        {0x090000u, quirks_measured_on(0x08ffffu)},
        {0u, 0x075801u},
    };
    for (auto [version, as] : cases) {
        EXPECT_EQ(quirks_measured_on(version), as) << std::hex << version;
        for (const auto& e : kQuirks) {
            EXPECT_EQ(quirk_needed(e.quirk, version), quirk_needed(e.quirk, as)) << e.name << " " << std::hex << version;
        }
    }
    // libcurl 8 hands over an HTTP/2 head as its block ends: a libcurl 8 never
    // measured does not take a stored status for a head (which read a block
    // broken off after its status as a whole head).
    EXPECT_FALSE(quirk_needed(dezudad_http::detail::Quirk::h2_head_held_back, 0x081700u));
}

TEST(HttpQuirks, EachQuirkIsNamedOnceHereAndInTheDocs) {
    std::set<std::string> names;
    for (unsigned i = 0; i < kQuirkCount; ++i) {
        const auto& e = kQuirks[i];
        EXPECT_EQ(unsigned(e.quirk), i) << e.name;
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        for (const char* text : {e.behaviour, e.measured_with, e.compensation, e.tests}) {
            EXPECT_TRUE(text && *text) << e.name;
        }
    }
    // The docs' tables: one row per quirk, each "| `name` |".
    std::ifstream in(std::string(SDK_SOURCE_DIR) + "/docs/transport.md");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    auto from = doc.find("## libcurl's quirks");
    ASSERT_NE(from, std::string::npos);
    auto to = doc.find("\n## ", from + 1);
    std::string section = doc.substr(from, to == std::string::npos ? std::string::npos : to - from);
    // Each table of the section (the quirks, quirk-check's results) has one
    // row per quirk.
    std::regex row(R"(^\| `([a-z0-9_]+)` \|)");
    std::istringstream lines(section);
    std::string line;
    std::set<std::string> rows;
    int tables = 0;
    auto end_table = [&] {
        if (rows.empty()) return;
        ++tables;
        EXPECT_EQ(rows, names) << "table " << tables;
        rows.clear();
    };
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '|') {
            end_table();
            continue;
        }
        std::smatch m;
        if (std::regex_search(line, m, row)) EXPECT_TRUE(rows.insert(m[1]).second) << m[1];
    }
    end_table();
    EXPECT_EQ(tables, 2);
}
