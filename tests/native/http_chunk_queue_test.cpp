// The queue of body pieces a reply hands out: order, draining, and moves
// (a reply is moved on its way up; the pieces must follow it, not stay or
// be duplicated).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace {

using dezudad_http::detail::ChunkQueue;

std::vector<std::string> contents(const ChunkQueue& q) { return {q.begin(), q.end()}; }

TEST(ChunkQueue, HandsOutInOrderAndReusesWhenDrained) {
    ChunkQueue q;
    EXPECT_TRUE(q.empty());
    q.emplace_back("ab", 2);
    q.emplace_back(std::string("cd"));
    q.emplace_back("ef", 2);
    EXPECT_EQ(q.front(), "ab");
    q.pop_front();
    EXPECT_EQ(contents(q), (std::vector<std::string>{"cd", "ef"}));  // iteration skips handed-out pieces
    q.pop_front();
    q.pop_front();
    EXPECT_TRUE(q.empty());
    q.emplace_back("gh", 2);  // a drained queue starts over
    EXPECT_EQ(contents(q), (std::vector<std::string>{"gh"}));
}

TEST(ChunkQueue, MovesTakeThePiecesAndLeaveTheSourceEmpty) {
    ChunkQueue a;
    a.emplace_back("x", 1);
    a.emplace_back("y", 1);
    a.pop_front();
    ChunkQueue b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from queue is empty by contract
    EXPECT_EQ(contents(b), (std::vector<std::string>{"y"}));
    ChunkQueue c;
    c.emplace_back("z", 1);
    c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(contents(c), (std::vector<std::string>{"y"}));
    a.emplace_back("w", 1);  // a moved-from queue is usable
    EXPECT_EQ(contents(a), (std::vector<std::string>{"w"}));
}

}  // namespace
