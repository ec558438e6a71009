// Paged listings over a fake page source: which pages are requested with
// which token, what the item budget does, how errors and repeated tokens end
// a listing.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rest/paging.hpp"
#include "uc-client/traits.hpp"

namespace {

using uc_client::Result;
using uc_client::error::Error;
using Catalog = uc_client::detail::CatalogFamily;

// Stands in for a decoded listing page. The token is optional so that the tests can tell "no
// token" from an empty one, a difference the cases below rely on.
struct FakePage {
    std::vector<int> items;
    std::optional<std::string> next_page_token;
};

// One scripted reply: a page of `count` items with a token, or an error.
struct Reply {
    int count = 0;
    // Copied into the page as it stands, so a script can repeat a token or send an empty one.
    std::optional<std::string> next;
    bool fail = false;
};

// State of one listing, held through a shared_ptr so that the test can still read it after the
// builder has been moved into the paging code. The size of sent doubles as the position in
// replies, so a Script serves one listing; a second one on the same object would go on where the
// first stopped.
struct Script {
    std::vector<Reply> replies;
    std::vector<std::optional<std::string>> sent;  // page_token of each request
    // Runs on across pages and never restarts, so the items of a whole listing are 0, 1, 2 and so
    // on.
    int next_item = 0;
};

// Takes its parameters by value because they then live in the coroutine frame and do not depend on
// the caller's objects. The token is recorded before the reply is chosen, so failed requests are
// counted too.
asio::awaitable<Result<FakePage>> fake_fetch(std::shared_ptr<Script> script, std::optional<std::string> token) {
    script->sent.push_back(std::move(token));
    std::size_t i = script->sent.size() - 1;
    // One request too many becomes an error instead of a read past the end of replies, so a
    // listing that does not stop in time shows up as a failed result.
    if (i >= script->replies.size()) co_return uc_client::Err{Error::generic("no more scripted replies")};
    const Reply& r = script->replies[i];
    if (r.fail) co_return uc_client::Err{Error::generic("page failed")};
    FakePage page;
    // With replies of 2 and then 3 items, the first page holds 0 and 1, the second 2, 3 and 4.
    for (int k = 0; k < r.count; ++k) page.items.push_back(script->next_item++);
    page.next_page_token = r.next;
    co_return page;
}

// The smallest builder that satisfies rest::ListBuilder; the static_assert after it reports a
// mismatch here rather than deep inside the templates. Copies of a builder share one Script but
// each has its own page_token.
struct FakeListBuilder {
    using Page = FakePage;
    using Item = int;

    std::shared_ptr<Script> script;
    std::optional<std::int32_t> max;
    std::optional<std::string> page_token;

    std::optional<std::int32_t> max_results() const { return max; }
    void set_page_token(std::optional<std::string> t) { page_token = std::move(t); }
    // Hands over copies of the script pointer and the token, so a later set_page_token does not
    // alter a request already created.
    asio::awaitable<Result<Page>> fetch_page() const { return fake_fetch(script, page_token); }
    static std::vector<int>& page_items(Page& p) { return p.items; }
    static std::optional<std::string>& page_next_token(Page& p) { return p.next_page_token; }
};
static_assert(rest::ListBuilder<Catalog, FakeListBuilder>);

template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>* out) {
    // Uses emplace on an optional, so T needs no default constructor.
    out->emplace(co_await std::move(a));
}

// Drives one awaitable to its end on a private io_context and returns its result, which lets a
// plain test body call coroutines. Successive calls use different contexts, so a stream pulled
// several times has to carry its position itself.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context ctx;
    std::optional<T> out;
    asio::co_spawn(ctx, store(std::move(a), &out), asio::detached);
    // Blocks until the context has no work left, which is after store has written to out; out is a
    // local here and must outlive the coroutine.
    ctx.run();
    return std::move(*out);
}

using Tokens = std::vector<std::optional<std::string>>;

struct Case {
    const char* name;
    std::optional<std::int32_t> max_results;
    std::vector<Reply> replies;
    // The first entry is none in each case, since the first page is asked for without a token.
    Tokens sent;  // the page tokens of the requests made
    int items;    // items gathered; -1: the listing fails
};

TEST(UcClientPaging, PagesRequestedAndItemsGathered) {
    const std::optional<std::string> none;
    // The budget decides whether another page is requested and never cuts a page. With 10 and
    // pages of four, 8 items are too few, so a third page is fetched and all 12 are returned. For
    // cycles, a, b, c, b makes four requests and fails instead of sending b again.
    const Case cases[] = {
        {"tokens a, b, then none", std::nullopt, {{2, "a"}, {3, "b"}, {1, none}}, {none, "a", "b"}, 6},
        {"budget spent by the first page", 10, {{10, "a"}, {5, none}}, {none}, 10},
        {"last page handed out whole", 10, {{7, "a"}, {7, "b"}, {7, none}}, {none, "a"}, 14},
        {"three pages of four under ten", 10, {{4, "a"}, {4, "b"}, {4, "c"}, {4, none}}, {none, "a", "b"}, 12},
        {"zero budget: one request", 0, {{3, "a"}, {3, none}}, {none}, 3},
        {"negative budget: one request", -5, {{0, "a"}, {3, none}}, {none}, 0},
        {"empty page keeps the budget", 2, {{0, "a"}, {1, "b"}, {1, "c"}}, {none, "a", "b"}, 2},
        {"empty token ends without a request", std::nullopt, {{2, ""}, {5, none}}, {none}, 2},
        {"lowest budget does not overflow", INT32_MIN, {{5, "a"}, {5, none}}, {none}, 5},
        {"failure on the second page", std::nullopt, {{2, "a"}, {0, none, true}, {2, none}}, {none, "a"}, -1},
        {"a token sent back unchanged", std::nullopt, {{1, "a"}, {1, "a"}, {1, "a"}}, {none, "a"}, -1},
        {"two tokens cycling", std::nullopt, {{1, "a"}, {1, "b"}, {1, "a"}, {1, none}}, {none, "a", "b"}, -1},
        {"three tokens cycling", std::nullopt, {{1, "a"}, {1, "b"}, {1, "c"}, {1, "a"}, {1, none}},
         {none, "a", "b", "c"}, -1},
        {"the cycle returns to a later token", std::nullopt, {{1, "a"}, {1, "b"}, {1, "c"}, {1, "b"}},
         {none, "a", "b", "c"}, -1},
        {"an empty token twice is no cycle", std::nullopt, {{1, "a"}, {1, ""}}, {none, "a"}, 2},
        {"distinct tokens never stop the listing", std::nullopt, {{1, "a"}, {1, "b"}, {1, "c"}, {1, none}},
         {none, "a", "b", "c"}, 4},
        {"a repeated token when the budget is spent", 2, {{1, "a"}, {1, "a"}}, {none, "a"}, 2},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<Script>();
        script->replies = c.replies;
        // A token the caller set is not sent with the first page.
        FakeListBuilder builder{script, c.max_results, std::string("caller's token")};
        auto result = run(rest::gather<Catalog>(std::move(builder)));
        // Compared before the result is looked at, so the failing cases have their requests
        // checked as well.
        EXPECT_EQ(script->sent, c.sent) << c.name;
        if (c.items < 0) {
            EXPECT_FALSE(result.ok()) << c.name;
        } else {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
            std::vector<int> expected;
            // Items are numbered from 0 in fetch order, so equality with 0 to items-1 rules out
            // lost, doubled and reordered items at once.
            for (int k = 0; k < c.items; ++k) expected.push_back(k);
            EXPECT_EQ(result.value(), expected) << c.name;
        }
    }
}

// Pulls until the stream returns nullopt, noting values and errors as text. It keeps pulling after
// an error, which is how the test sees what follows one. Both pointers must stay valid until the
// context has run.
asio::awaitable<void> drain(rest::ItemStream<Catalog, FakeListBuilder>* stream, std::vector<std::string>* seen) {
    for (;;) {
        auto next = co_await stream->next();
        if (!next) {
            seen->push_back("end");
            co_return;
        }
        if (!*next) {
            seen->push_back("error: " + next->error().to_string());
        } else {
            seen->push_back(std::to_string(next->value()));
        }
    }
}

TEST(UcClientPaging, ItemStreamHandsOutTheFirstPageThenTheErrorThenEnds) {
    auto script = std::make_shared<Script>();
    script->replies = {{2, "a"}, {0, std::nullopt, true}, {2, std::nullopt}};
    rest::ItemStream<Catalog, FakeListBuilder> stream(FakeListBuilder{script, std::nullopt, std::nullopt});
    std::vector<std::string> seen;
    asio::io_context ctx;
    asio::co_spawn(ctx, drain(&stream, &seen), asio::detached);
    ctx.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "error: Generic error: page failed", "end"}));
    // A third reply is scripted but stays unused: after the error the stream ends without another
    // request.
    EXPECT_EQ(script->sent.size(), 2u);
}

TEST(UcClientPaging, NextPageIsFetchedOnlyWhenTheOpenPageIsUsedUp) {
    auto script = std::make_shared<Script>();
    script->replies = {{2, "a"}, {1, std::nullopt}};
    rest::ItemStream<Catalog, FakeListBuilder> stream(FakeListBuilder{script, std::nullopt, std::nullopt});
    EXPECT_TRUE(script->sent.empty());  // nothing before the first pull
    auto first = run(stream.next());
    ASSERT_TRUE(first && first->ok());
    EXPECT_EQ(script->sent.size(), 1u);
    auto second = run(stream.next());
    ASSERT_TRUE(second && second->ok());
    EXPECT_EQ(script->sent.size(), 1u);
    auto third = run(stream.next());
    ASSERT_TRUE(third && third->ok());
    // Items 0 and 1 came from the first page, so 2 shows that this pull opened the second page.
    EXPECT_EQ(third->value(), 2);
    EXPECT_EQ(script->sent.size(), 2u);
    EXPECT_FALSE(run(stream.next()).has_value());
}

// The second reply names the token it was requested with. Its page is still delivered, and the
// error waits for the following pull.
TEST(UcClientPaging, RepeatedTokenYieldsThePageThenAnErrorNamingTheToken) {
    auto script = std::make_shared<Script>();
    script->replies = {{1, "tok-7"}, {1, "tok-7"}};
    rest::PageStream<Catalog, FakeListBuilder> pages(FakeListBuilder{script, std::nullopt, std::nullopt});
    auto p1 = run(pages.next());
    auto p2 = run(pages.next());
    ASSERT_TRUE(p1 && p1->ok());
    ASSERT_TRUE(p2 && p2->ok());
    EXPECT_EQ(p2->value().items.size(), 1u);
    auto p3 = run(pages.next());
    ASSERT_TRUE(p3.has_value());
    ASSERT_FALSE(p3->ok());
    ASSERT_NE(p3->error().get<Error::Generic>(), nullptr);
    EXPECT_NE(p3->error().to_string().find("\"tok-7\""), std::string::npos) << p3->error().to_string();
    EXPECT_FALSE(run(pages.next()).has_value());
    // Neither the pull that gave the error nor the one that ended the stream sent a request.
    EXPECT_EQ(script->sent.size(), 2u);
}

TEST(UcClientPaging, AnItemLimitGivenApartFromTheRequest) {
    auto script = std::make_shared<Script>();
    script->replies = {{2, "a"}, {2, "b"}, {2, std::nullopt}};
    // The limit counts; the request's own max_results does not.
    FakeListBuilder builder{script, 100, std::nullopt};
    // Two items are below 3, so a second page is fetched; four reach the limit, and the third page
    // is not requested.
    auto limited = run(rest::gather<Catalog>(builder, 3));
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited.value().size(), 4u);
    EXPECT_EQ(script->sent.size(), 2u);

    auto unlimited_script = std::make_shared<Script>();
    // Fetching only reads replies, so the used script still holds all three; a new Script starts
    // with no sent tokens and items from 0.
    unlimited_script->replies = script->replies;
    // An explicit nullopt means no limit. Had max_results of 1 counted, the listing would have
    // stopped after the first two items.
    auto unlimited = run(rest::gather<Catalog>(FakeListBuilder{unlimited_script, 1, std::nullopt}, std::nullopt));
    ASSERT_TRUE(unlimited.ok());
    EXPECT_EQ(unlimited.value().size(), 6u);
}

}  // namespace
