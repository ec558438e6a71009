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
// is handed out once and ends the listing. A server that answers with a
// token this listing has already sent (the one just sent, or an earlier one:
// a server cycling A, B, A, ...) would page forever: that ends the listing
// with a `Generic` error naming the token, after the page that carried it.
//
// `ItemStream` hands out the items of those pages one by one, fetching the
// next page only when the open one is used up; `gather` collects every item
// of every page, or gives the first error alone.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json/split.hpp"
#include "common/model/read.hpp"
#include "common/runtime/parallel.hpp"
#include "uc-client/error.hpp"
#include "uc-client/pipeline.hpp"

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

// The error that ends a listing whose server answers with a page token the
// listing has already sent.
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
        switch (begin_page()) {
            case Due::end:
                co_return std::nullopt;
            case Due::failure:
                co_return Result<Page>(Err{take_failure()});
            case Due::request:
                break;
        }
        auto page = co_await builder_.fetch_page();
        if (!page) {
            page_failed();
            co_return std::move(page);
        }
        end_page(B::page_items(page.value()).size(), B::page_next_token(page.value()));
        co_return std::move(page);
    }

    // The steps of `next` for a caller that requests and reads the pages
    // itself. `begin_page` tells what is due: a page request (the builder
    // then carries its page token), the end of the listing, or the failure
    // that ends it (`take_failure`, once). After the request, `end_page`
    // takes the page's item count and next token, or `page_failed` its
    // failure.
    enum class Due { request, end, failure };
    Due begin_page() {
        switch (state_) {
            case State::Done:
                return Due::end;
            case State::Failed:
                state_ = State::Done;
                return Due::failure;
            case State::Next:
                if (token_.empty()) {
                    state_ = State::Done;
                    return Due::end;
                }
                break;
            case State::Start:
                break;
        }
        std::optional<std::string> sent;
        if (state_ == State::Next) {
            sent_tokens_.insert(token_);
            sent = std::move(token_);
        }
        builder_.set_page_token(std::move(sent));
        return Due::request;
    }
    error::Error take_failure() { return std::move(*failure_); }
    void page_failed() { state_ = State::Done; }
    void end_page(std::size_t count, const std::optional<std::string>& next_token) {
        if (budget_) *budget_ -= static_cast<std::int64_t>(count);
        if ((budget_ && *budget_ <= 0) || !next_token) {
            state_ = State::Done;
        } else if (!next_token->empty() && sent_tokens_.contains(*next_token)) {
            failure_.emplace(repeated_token_error(*next_token));
            state_ = State::Failed;
        } else {
            token_ = *next_token;
            state_ = State::Next;
        }
    }
    const B& builder() const { return builder_; }

    // The remaining budget (for tests and diagnostics); unset: no limit.
    std::optional<std::int64_t> budget() const { return budget_; }

private:
    enum class State { Start, Next, Failed, Done };
    B builder_;
    // Counted in 64 bits: a 32-bit budget minus a page's item count cannot overflow.
    std::optional<std::int64_t> budget_;
    std::string token_;
    // Every page token this listing has sent (the first request sends none).
    std::unordered_set<std::string> sent_tokens_;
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

// A builder that can also hand out a page's reply body undecoded.
template <class B>
concept RawPageBuilder = ListBuilder<B> && requires(const B cb) {
    { cb.fetch_page_body() } -> std::same_as<asio::awaitable<Result<std::string>>>;
};

namespace detail {

// Pages read with their long lists split over the runtime's workers
// (common/json/split.hpp), one page read behind the requests: the next page
// is requested as soon as the record around a page's list is read (its next
// token and item count are then known), while the list's elements are still
// being read. Before the page after that is requested, the earlier one must
// be complete; a page whose elements fail to read is read again front to
// back for its exact error, which ends the listing as it would have
// (at most one request went out past it). Bodies too small or shaped
// otherwise are read as a whole, at once.
template <RawPageBuilder B>
asio::awaitable<Result<std::vector<std::vector<typename B::Item>>>> gather_split_pages(PageStream<B> pages) {
    using Page = typename B::Page;
    struct Pending {
        std::string body;
        Page page{};
        common::json::SplitRead split;
        std::shared_ptr<common::runtime::Batch> batch;
        Pending() = default;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending() {
            if (batch) batch->finish();  // no job may outlive the page
        }
    };
    std::vector<std::vector<typename B::Item>> lists;
    std::unique_ptr<Pending> pending;
    // Completes the page being read: its items join the lists, or its error.
    auto settle = [&]() -> std::optional<error::Error> {
        if (!pending) return std::nullopt;
        std::unique_ptr<Pending> p = std::move(pending);
        p->batch->finish();
        if (!p->split.ok()) {
            auto again = common::model::from_json<Page>(p->body);
            if (!again) return error::Error(error::Error::MalformedResponse{std::move(again).error()});
            p->page = std::move(again).value();
        }
        auto& items = B::page_items(p->page);
        if (!items.empty()) lists.push_back(std::move(items));
        return std::nullopt;
    };
    const common::json::RecordDesc& desc = *message_table(static_cast<const Page*>(nullptr)).record;
    for (;;) {
        auto due = pages.begin_page();
        if (due == PageStream<B>::Due::end) break;
        if (due == PageStream<B>::Due::failure) {
            if (auto e = settle()) co_return Err{std::move(*e)};
            co_return Err{pages.take_failure()};
        }
        auto body = co_await pages.builder().fetch_page_body();
        if (!body) pages.page_failed();
        // The page before is due first, its error first.
        if (auto e = settle()) co_return Err{std::move(*e)};
        if (!body) co_return Err{std::move(body).error()};

        auto p = std::make_unique<Pending>();
        p->body = std::move(body).value();
        common::runtime::Runtime* rt = common::runtime::current();
        if (rt != nullptr && p->split.start(p->body, desc, &p->page)) {
            pages.end_page(p->split.count(), B::page_next_token(p->page));
            Pending* raw = p.get();
            p->batch = common::runtime::Batch::start(*rt, p->split.runs(),
                                                     [raw](std::size_t run) { raw->split.read_run(run); });
            pending = std::move(p);
            continue;
        }
        auto page = uc_client::detail::decode_reply<Page>(p->body);
        if (!page) {
            pages.page_failed();
            co_return Err{std::move(page).error()};
        }
        auto& items = B::page_items(page.value());
        pages.end_page(items.size(), B::page_next_token(page.value()));
        if (!items.empty()) lists.push_back(std::move(items));
    }
    if (auto e = settle()) co_return Err{std::move(*e)};
    co_return std::move(lists);
}

}  // namespace detail

// The item lists of every page in the order received (empty ones left
// out), or the first error alone (the lists gathered before it are dropped).
// Each item stays where its page's reader put it.
template <ListBuilder B>
asio::awaitable<Result<std::vector<std::vector<typename B::Item>>>> gather_page_lists(PageStream<B> pages) {
    if constexpr (RawPageBuilder<B>) {
        co_return co_await detail::gather_split_pages(std::move(pages));
    } else {
        std::vector<std::vector<typename B::Item>> lists;
        for (;;) {
            auto page = co_await pages.next();
            if (!page) break;
            if (!*page) co_return Err{std::move(*page).error()};
            auto& page_items = B::page_items(page->value());
            if (!page_items.empty()) lists.push_back(std::move(page_items));
        }
        co_return std::move(lists);
    }
}

// Every item of every page in the order received, or the first error alone.
// The pages' lists are kept apart until the end and joined with one
// allocation, so each item moves once (growing the list page by page would
// move every earlier item again with every page).
template <ListBuilder B>
asio::awaitable<Result<std::vector<typename B::Item>>> gather_pages(PageStream<B> pages) {
    auto gathered = co_await gather_page_lists(std::move(pages));
    if (!gathered) co_return Err{std::move(gathered).error()};
    auto& lists = gathered.value();
    if (lists.empty()) co_return std::vector<typename B::Item>{};
    if (lists.size() == 1) co_return std::move(lists.front());
    std::size_t total = 0;
    for (const auto& list : lists) total += list.size();
    std::vector<typename B::Item> items;
    items.reserve(total);
    for (auto& list : lists) {
        for (auto& item : list) items.push_back(std::move(item));
        list = {};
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
