// Reading a long list on several threads must give exactly what the
// front-to-back reader gives: the same records, or the same error with the
// same position. Every case below compares the two on one body.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json/split.hpp"
#include "common/json/split_masks.hpp"
#include "json_test_records.hpp"

namespace {

using common::json::ParallelFor;

// Runs the jobs backwards on the calling thread: a run must not depend on
// the runs before it having been read.
const ParallelFor kBackwards = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    for (std::size_t i = n; i-- > 0;) job(i);
};

// Runs the jobs on four threads taking them from a shared counter.
const ParallelFor kThreads = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
        });
    }
    for (auto& t : threads) t.join();
};

std::string table(int i) {
    std::string name = "t" + std::to_string(i);
    std::string s = "{\"name\":\"" + name + "\",\"table_type\":\"MANAGED\",\"columns\":[";
    for (int c = 0; c < i % 4; ++c) {
        if (c) s += ",";
        s += "{\"name\":\"c" + std::to_string(c) + "\",\"position\":" + std::to_string(c) + "}";
    }
    s += "],\"properties\":{\"k\":\"v],{\\\"\",\"a\\\\\":\"\\u00e9\"}";
    s += ",\"comment\":" + std::string(i % 3 ? "\"a [comment], with {brackets}\"" : "null");
    s += ",\"createdAt\":" + std::to_string(1700000000000LL + i) + ",\"version\":" + std::to_string(i);
    s += ",\"tags\":[\"x\",\"y\\\"z\"],\"primary\":{\"name\":\"p\"}}";
    return s;
}

// A page of `n` tables (about 250 bytes each), with `gap` between elements.
std::string page(int n, const std::string& gap = "") {
    std::string s = "{\"tables\":[";
    for (int i = 0; i < n; ++i) {
        if (i) s += "," + gap;
        s += table(i);
    }
    s += "],\"next_page_token\":\"tok\"}";
    return s;
}

// A body long enough to be split.
std::string big() {
    static const std::string body = page(1500);
    return body;
}

void expect_same(const std::string& body, const ParallelFor& parallel = kBackwards) {
    auto seq = common::json::from_slice<jt::ListTablesResponse>(body, jt::kListTablesRecord);
    auto par = common::json::from_slice_parallel<jt::ListTablesResponse>(body, jt::kListTablesRecord, parallel);
    ASSERT_EQ(seq.ok(), par.ok()) << (seq.ok() ? par.error().text() : seq.error().text());
    if (seq.ok()) {
        EXPECT_TRUE(seq.value() == par.value());
    } else {
        EXPECT_EQ(seq.error().text(), par.error().text());
    }
}

bool splits(const std::string& body) {
    jt::ListTablesResponse out;
    common::json::SplitRead split;
    return split.start(body, jt::kListTablesRecord, &out);
}

std::string replace_once(std::string s, const std::string& from, const std::string& to, std::size_t after = 0) {
    std::size_t at = s.find(from, after);
    if (at == std::string::npos) ADD_FAILURE() << "no " << from;
    else s.replace(at, from.size(), to);
    return s;
}

TEST(JsonSplit, LongValidPagesReadInParallelEqualTheSequentialRead) {
    const std::string body = big();
    ASSERT_GE(body.size(), common::json::kParallelMinBytes);
    ASSERT_TRUE(splits(body));
    expect_same(body);
    expect_same(body, kThreads);
    expect_same(page(1500, " \n\t "));  // whitespace after the separators
    // The list after other fields, and a long unknown field before it.
    std::string other = "{\"next_page_token\":\"a\",\"unknown\":[" + std::string(300000, ' ') + "[{\"x\":\"]\"}]]," +
                        big().substr(1);
    other = replace_once(other, "\"next_page_token\":\"tok\"", "\"extra\":null");
    ASSERT_TRUE(splits(other));
    expect_same(other);

    auto r = common::json::from_slice_parallel<jt::ListTablesResponse>(body, jt::kListTablesRecord, kThreads);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().tables.size(), 1500u);
    EXPECT_EQ(r.value().tables[1499].name, "t1499");
    EXPECT_EQ(r.value().next_page_token, "tok");
}

TEST(JsonSplit, FaultsGiveTheSequentialReadersError) {
    const std::string body = big();
    const std::size_t mid = body.size() / 2;
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"type error in an element", replace_once(body, "\"version\":700", "\"version\":\"x\"")},
        {"unknown enum name", replace_once(body, "\"MANAGED\"", "\"NOPE\"", mid)},
        {"trailing comma in the list", replace_once(body, "}],\"next_page_token\"", "},],\"next_page_token\"")},
        {"leading comma in the list", replace_once(body, "[{", "[,{")},
        {"two commas between elements", replace_once(body, "},{", "},,{", mid)},
        {"missing comma between elements", replace_once(body, "},{", "}{", mid)},
        {"list key twice", replace_once(body, "\"next_page_token\"", "\"tables\":[],\"next_page_token\"")},
        {"escaped list key", replace_once(body, "\"tables\"", "\"t\\u0061bles\"")},
        {"unbalanced brace", replace_once(body, "\"primary\":{\"name\":\"p\"}}", "\"primary\":{\"name\":\"p\"}", mid)},
        {"bracket kinds crossed", replace_once(body, "\"tags\":[\"x\",\"y\\\"z\"]", "\"tags\":[\"x\",\"y\\\"z\"}", mid)},
        {"unterminated string", replace_once(body, "\"t900\"", "\"t900")},
        {"control character in a string", replace_once(body, "\"t901\"", "\"t9\n01\"")},
        {"invalid UTF-8 in a string", replace_once(body, "\"t902\"", "\"t\xff" "902\"")},
        {"bad escape", replace_once(body, "\\u00e9", "\\x00e9", mid)},
        {"trailing characters", body + " x"},
        {"truncated", body.substr(0, mid)},
        {"truncated before the end of the record", body.substr(0, body.size() - 1)},
        {"list is null", replace_once(body, "\"tables\":[", "\"tables\":null,\"x\":[")},
        {"bad page token", replace_once(body, "\"tok\"", "5")},
        {"nesting too deep in an element",
         replace_once(body, "\"primary\":{\"name\":\"p\"}", "\"primary\":{\"name\":\"p\",\"z\":" + std::string(130, '[') +
                                                                 std::string(130, ']') + "}", mid)},
        {"not an object", "[" + body.substr(1, body.size() - 2) + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same(c.body);
        expect_same(c.body, kThreads);
    }
}

// Backslashes and quotes at every offset of the 64-byte blocks the scan
// looks at, so that escapes and strings cross block boundaries.
TEST(JsonSplit, EscapesAcrossBlockBoundaries) {
    const std::string tails[] = {"\\\\", "\\\"", "\\\\\\\"", "\\\\\\\\", "\\u005c", "],{\\\"", "\\\"],{"};
    for (int pad = 0; pad < 70; ++pad) {
        for (const std::string& tail : tails) {
            std::string body = replace_once(big(), "\"t1\"", "\"" + std::string(pad, 'a') + tail + "\"");
            SCOPED_TRACE(pad);
            ASSERT_TRUE(splits(body));
            expect_same(body);
        }
    }
}

TEST(JsonSplit, RandomDamageGivesTheSameOutcome) {
    const std::string body = page(1200);
    const char bytes[] = "\"{}[],\\: x0n\n";
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = body;
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % damaged.size();
            char b = bytes[rng() % (sizeof bytes - 1)];
            switch (rng() % 3) {
                case 0: damaged[at] = b; break;
                case 1: damaged.insert(at, 1, b); break;
                default: damaged.erase(at, 1); break;
            }
        }
        SCOPED_TRACE(round);
        expect_same(damaged);
    }
}

// The scan's mask builders give the same masks on the same blocks, whichever
// one the processor would pick: every byte value at every offset, then
// random blocks dense with the characters the scan looks for.
TEST(JsonSplit, MaskBuildersAgree) {
    namespace sm = common::json::split_masks;
    auto check = [](const char* block) {
        const sm::Masks scalar = sm::masks_scalar(block);
        EXPECT_TRUE(sm::masks_sse2(block) == scalar);
#if defined(__x86_64__)
        if (sm::has_avx512()) {
            EXPECT_TRUE(sm::masks_avx512(block) == scalar);
        }
#endif
        return !::testing::Test::HasFailure();
    };
    alignas(64) char block[64];
    for (int b = 0; b < 256; ++b) {
        for (int at = 0; at < 64; ++at) {
            std::fill(std::begin(block), std::end(block), 'a');
            block[at] = static_cast<char>(b);
            ASSERT_TRUE(check(block)) << "byte " << b << " at " << at;
        }
    }
    const char dense[] = "\"\\{}[],:;[]{}\x5b\x7b\x5d\x7d\x7c\x3b\x0c\xa2\xfb\xdb a";
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        for (char& c : block) c = rng() % 4 ? dense[rng() % (sizeof dense - 1)] : static_cast<char>(rng());
        ASSERT_TRUE(check(block)) << "round " << round;
    }
}

// The whole split read gives the sequential reader's outcome with each mask
// builder the processor can run.
TEST(JsonSplit, EveryMaskPathReadsAlike) {
    namespace sm = common::json::split_masks;
    std::vector<sm::Path> paths = {sm::Path::scalar, sm::Path::sse2};
    if (sm::has_avx512()) paths.push_back(sm::Path::avx512);
    const std::string body = replace_once(big(), "\"t1\"", "\"a\\\\\\\"],{\"");
    for (sm::Path path : paths) {
        sm::force_path(path);
        SCOPED_TRACE(static_cast<int>(path));
        EXPECT_EQ(sm::chosen_path(), path);
        EXPECT_TRUE(splits(body));
        expect_same(body);
        expect_same(replace_once(body, "\"t7\"", "\"t7\\\""));  // a damaged one
    }
    sm::force_path(std::nullopt);
}

TEST(JsonSplit, SmallOrShortListsAreNotSplit) {
    EXPECT_FALSE(splits(page(10)));                   // small body
    std::string one = "{\"tables\":[" + table(1) + "],\"pad\":\"" + std::string(300000, 'x') + "\"}";
    EXPECT_FALSE(splits(one));                        // a single element
    expect_same(one);
    std::string none = "{\"next_page_token\":\"" + std::string(300000, 'x') + "\"}";
    EXPECT_FALSE(splits(none));                       // no list
    expect_same(none);
}

}  // namespace
