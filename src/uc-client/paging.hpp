// Paged listings: one mechanism for every list operation of the catalog.
//
// A list builder (generated for the sixteen paged listings; a fake one in
// tests) offers the paging stream what it needs:
//
//   struct B {
//       using Page = ...;  using Item = ...;
//       std::optional<std::int32_t> max_results() const;   // the item budget
//       void set_page_token(std::optional<std::string>);   // before each page
//       asio::awaitable<Result<Page>> fetch_page() const;  // one page request
//       static std::vector<Item>& page_items(Page&);
//       static std::optional<std::string>& page_next_token(Page&);
//   };
//
// `PageStream` walks the pages: the first request goes without a page token
// (also when the caller set one), every later one with the token of the page
// before it; `max_results` goes unchanged with every page. After a page, a
// set budget is lowered by the page's item count; the listing ends when the
// budget is set and spent (0 or less), when the page has no next token, or
// at the next pull when that token is empty. The last page is handed out
// whole, so a listing may give more items than `max_results`. A failed page
// is handed out once and ends the listing. A server that answers with the
// very token it was just sent would page forever: that ends the listing with
// a `Generic` error naming the token, after the page that carried it.
//
// `ItemStream` hands out the items of those pages one by one, fetching the
// next page only when the open one is used up; `gather` collects every item
// of every page, or gives the first error alone.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "uc-client/error.hpp"

namespace uc_client::paging {

template <class B>
concept ListBuilder = requires(B b, const B cb, typename B::Page page) {
    typename B::Item;
    { cb.max_results() } -> std::same_as<std::optional<std::int32_t>>;
    b.set_page_token(std::optional<std::string>{});
    { cb.fetch_page() } -> std::same_as<asio::awaitable<Result<typename B::Page>>>;
    { B::page_items(page) } -> std::same_as<std::vector<typename B::Item>&>;
    { B::page_next_token(page) } -> std::same_as<std::optional<std::string>&>;
};

// The error that ends a listing whose server repeats the page token it was sent.
error::Error repeated_token_error(const std::string& token);

// (The class templates check the builder when they are used, not when they
// are named, so that a builder can name its own stream type.)
template <class B>
class PageStream {
public:
    using Page = typename B::Page;

    // Sends nothing; the budget is the builder's `max_results` now.
    explicit PageStream(B builder) : builder_(std::move(builder)) {
        if (auto m = builder_.max_results()) budget_ = *m;
    }
    // With an item budget of its own (unset: no limit); the request's
    // `max_results` still goes unchanged with every page.
    PageStream(B builder, std::optional<std::int32_t> budget) : builder_(std::move(builder)) {
        if (budget) budget_ = *budget;
    }

    // The next page or its error, or nothing once the listing has ended.
    // At most one page request per call. The stream must outlive the awaitable.
    asio::awaitable<std::optional<Result<Page>>> next() {
        static_assert(ListBuilder<B>);
        switch (state_) {
            case State::Done:
                co_return std::nullopt;
            case State::Failed:
                state_ = State::Done;
                co_return Result<Page>(Err{std::move(*failure_)});
            case State::Next:
                if (token_.empty()) {
                    state_ = State::Done;
                    co_return std::nullopt;
                }
                break;
            case State::Start:
                break;
        }
        std::optional<std::string> sent;
        if (state_ == State::Next) sent = std::move(token_);
        builder_.set_page_token(sent);
        auto page = co_await builder_.fetch_page();
        if (!page) {
            state_ = State::Done;
            co_return std::move(page);
        }
        Page& p = page.value();
        if (budget_) *budget_ -= static_cast<std::int64_t>(B::page_items(p).size());
        const auto& next_token = B::page_next_token(p);
        if ((budget_ && *budget_ <= 0) || !next_token) {
            state_ = State::Done;
        } else if (sent && !sent->empty() && *next_token == *sent) {
            failure_.emplace(repeated_token_error(*sent));
            state_ = State::Failed;
        } else {
            token_ = *next_token;
            state_ = State::Next;
        }
        co_return std::move(page);
    }

    // The remaining budget (for tests and diagnostics); unset: no limit.
    std::optional<std::int64_t> budget() const { return budget_; }

private:
    enum class State { Start, Next, Failed, Done };
    B builder_;
    // Counted in 64 bits: a 32-bit budget minus a page's item count cannot overflow.
    std::optional<std::int64_t> budget_;
    std::string token_;
    State state_ = State::Start;
    std::optional<error::Error> failure_;
};

template <class B>
class ItemStream {
public:
    using Item = typename B::Item;

    explicit ItemStream(B builder) : pages_(std::move(builder)) {}

    // The next item, or the error of the page that failed, or nothing at the
    // end. Items of a page come in the order of its list; the next page is
    // requested only when the open one is used up.
    asio::awaitable<std::optional<Result<Item>>> next() {
        for (;;) {
            if (index_ < items_.size()) co_return Result<Item>(std::move(items_[index_++]));
            items_.clear();
            index_ = 0;
            auto page = co_await pages_.next();
            if (!page) co_return std::nullopt;
            if (!*page) co_return Result<Item>(Err{std::move(*page).error()});
            items_ = std::move(B::page_items(page->value()));
        }
    }

private:
    PageStream<B> pages_;
    std::vector<Item> items_;
    std::size_t index_ = 0;
};

// Every item of every page in the order received, or the first error alone
// (the items gathered before it are dropped).
// The pages' lists are kept apart until the end and joined with one
// allocation, so each item moves once (growing the list page by page would
// move every earlier item again with every page).
template <ListBuilder B>
asio::awaitable<Result<std::vector<typename B::Item>>> gather_pages(PageStream<B> pages) {
    std::vector<std::vector<typename B::Item>> lists;
    std::size_t total = 0;
    for (;;) {
        auto page = co_await pages.next();
        if (!page) break;
        if (!*page) co_return Err{std::move(*page).error()};
        auto& page_items = B::page_items(page->value());
        if (page_items.empty()) continue;
        total += page_items.size();
        lists.push_back(std::move(page_items));
    }
    if (lists.empty()) co_return std::vector<typename B::Item>{};
    std::vector<typename B::Item> items = std::move(lists.front());
    if (lists.size() > 1) {
        items.reserve(total);
        for (std::size_t i = 1; i < lists.size(); ++i) {
            for (auto& item : lists[i]) items.push_back(std::move(item));
            lists[i] = {};
        }
    }
    co_return std::move(items);
}

// The budget is the builder's `max_results`.
template <ListBuilder B>
asio::awaitable<Result<std::vector<typename B::Item>>> gather(B builder) {
    return gather_pages(PageStream<B>(std::move(builder)));
}

// With an item limit given apart from the request (unset: no limit).
template <ListBuilder B>
asio::awaitable<Result<std::vector<typename B::Item>>> gather(B builder, std::optional<std::int32_t> limit) {
    return gather_pages(PageStream<B>(std::move(builder), limit));
}

}  // namespace uc_client::paging
