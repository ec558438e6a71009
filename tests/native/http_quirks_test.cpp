// libcurl's quirks: a version never measured gets every compensation, and
// the entries are named once, in quirks.cpp and in docs/transport.md alike.
#include "http/quirks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using dezudad_http::detail::kQuirkCount;
using dezudad_http::detail::kQuirks;
using dezudad_http::detail::quirk_needed;

TEST(HttpQuirks, AVersionNeverMeasuredGetsEveryCompensation) {
    // Around the measured 7.88.1 and 8.14.1: neighbours, later releases, and
    // a libcurl that gave no version.
    for (unsigned version : {0u, 0x075800u, 0x075802u, 0x080000u, 0x080e00u, 0x080e02u, 0x080f00u, 0x090000u}) {
        for (const auto& e : kQuirks) EXPECT_TRUE(quirk_needed(e.quirk, version)) << e.name << " " << std::hex << version;
    }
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
    // The docs' table: one row per quirk, each "| `name` |".
    std::ifstream in(std::string(SDK_SOURCE_DIR) + "/docs/transport.md");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    auto from = doc.find("## libcurl's quirks");
    ASSERT_NE(from, std::string::npos);
    auto to = doc.find("\n## ", from + 1);
    std::string section = doc.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::set<std::string> rows;
    std::regex row(R"(\n\| `([a-z0-9_]+)` \|)");
    for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it) {
        EXPECT_TRUE(rows.insert((*it)[1]).second) << (*it)[1];
    }
    EXPECT_EQ(rows, names);
}
