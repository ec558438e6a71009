// Paged listings: one mechanism for every list operation of the REST
// families.
//
// `PageCursor` is the walk itself, apart from how pages are fetched: every
// page after the first is requested with the token of the page before it;
// the budget field goes unchanged with every page. After a page, a set
// budget is lowered by the page's item count; the listing ends when the
// budget is set and spent (0 or less), when the page has no next token, or
// at the next pull when that token is empty. The last page is handed out
// whole, so a listing may give more items than its budget. A failed page is
// handed out once and ends the listing. A server that answers with a token
// this listing has already sent (the one just sent, or an earlier one: a
// server cycling A, B, A, ...) would page forever: that ends the listing
// with the family's error naming the token (`F::repeated_token`, worded by
// `repeated_token_text`), after the page that carried it.
//
// `gather_pages<F>` (`Pipeline<F>::gather_pages`) runs that walk over the
// operation table (operation.hpp) for the family F (pipeline.hpp): every
// listing of the Python methods and of the request builders' `send()`
// (`gather_listing`). `PageStream<F, B>`, `ItemStream<F, B>` and
// `gather<F>` run it over any typed list builder B (the generated builders
// of builder.hpp; a fake one in tests):
//
//   struct B {
//       using Page = ...;  using Item = ...;
//       std::optional<std::int32_t> max_results() const;   // the item budget
//       void set_page_token(std::optional<std::string>);   // before each page
//       asio::awaitable<Result<F, Page>> fetch_page() const;  // one page request
//       static common::model::ListOf<Item>& page_items(Page&);  // the page's list field
//       // the next token: std::optional<std::string>& or std::string& (empty: none)
//       static ... page_next_token(Page&);
//   };
//
// `ItemStream` hands out the items of the pages one by one, fetching the
// next page only when the open one is used up; `gather` collects every item
// of every page, or gives the first error alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <concepts>

#include "common/json/split.hpp"
#include "common/model/owned.hpp"
#include "common/model/table.hpp"
#include "common/model/types.hpp"
#include "common/runtime/parallel.hpp"
#include "rest/pipeline.hpp"

namespace rest {

// "the listing was stopped: the server answered with the page token
// \"{token}\", which ...": the text of every family's error for a repeated
// page token.
void append_repeated_token_text(std::string& out, std::string_view token);
std::string repeated_token_text(std::string_view token);

// The walk over the pages of one listing (see above). `begin_page` tells
// what is due: a page request (with the token to send), the end of the
// listing, or the failure that ends it (a repeated token, `repeated_token`).
// After the request, `end_page` takes the page's item count and next token
// (nullptr: none), or `page_failed` its failure.
class PageCursor {
public:
    // With an item budget (unset: no limit).
    explicit PageCursor(std::optional<std::int32_t> budget) {
        if (budget) budget_ = *budget;
    }

    enum class Due { request, end, failure };
    // On `Due::request`, `token` is the page token to send (none for the first page).
    Due begin_page(std::optional<std::string>& token);
    // On `Due::failure`: the token the server repeated.
    const std::string& repeated_token() const { return repeated_; }
    void page_failed() { state_ = State::Done; }
    void end_page(std::size_t count, const std::string* next_token);

    // The remaining budget (for tests and diagnostics); unset: no limit.
    std::optional<std::int64_t> budget() const { return budget_; }

private:
    enum class State { Start, Next, Failed, Done };
    // Counted in 64 bits: a 32-bit budget minus a page's item count cannot overflow.
    std::optional<std::int64_t> budget_;
    std::string token_;
    // Every page token this listing has sent (the first request sends none).
    std::unordered_set<std::string> sent_tokens_;
    State state_ = State::Start;
    std::string repeated_;
};

namespace paging_detail {

// The page's item count and next token (nullptr: absent) through the
// operation's paging fields.
std::size_t item_count(const OperationDesc& op, const common::model::OwnedMessage& page);
const std::string* next_token(const OperationDesc& op, const common::model::OwnedMessage& page);
// The request's page token field and budget.
std::optional<std::string>& page_token(const OperationDesc& op, void* request);
std::optional<std::int32_t> budget(const OperationDesc& op, const void* request);

// A page being read on the workers.
struct Pending {
    std::string body;
    common::model::OwnedMessage page;
    common::json::SplitRead split;
    std::shared_ptr<common::runtime::Batch> batch;
    explicit Pending(const common::model::MessageTable& table) : page(table) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        if (batch) batch->finish();  // no job may outlive the page
    }
};

}  // namespace paging_detail

// Every page of the paged operation `op` in the order received, as reply
// messages (pages without items left out), or the first error alone. The
// budget is the request's budget field; the request's page token is set
// before each page (the first page keeps the caller's token only when
// `F::first_page_keeps_token`), so the request must outlive the awaitable,
// as must `service`. Long pages are read with their lists split over the
// runtime's workers, one page read behind the requests: the next page is
// requested as soon as the record around a page's list is read (its next
// token and item count are then known), while the list's elements are still
// being read. Before the page after that is requested, the earlier one must
// be complete; a page whose elements fail to read is read again front to
// back for its exact error, which ends the listing as it would have (at most
// one request went out past it).
template <class F>
asio::awaitable<Result<F, std::vector<common::model::OwnedMessage>>> gather_pages(
    const ServiceClientBase& service, const OperationDesc& op, void* request) {
    using common::model::OwnedMessage;
    using paging_detail::Pending;
    using Error = typename F::Error;
    std::optional<std::string>& token_field = paging_detail::page_token(op, request);
    PageCursor cursor(paging_detail::budget(op, request));
    std::vector<OwnedMessage> pages;
    std::unique_ptr<Pending> pending;
    // Completes the page being read: it joins the pages, or its error.
    auto settle = [&]() -> std::optional<Error> {
        if (!pending) return std::nullopt;
        std::unique_ptr<Pending> p = std::move(pending);
        p->batch->finish();
        if (!p->split.ok()) {
            auto again = decode_reply(p->body, *op.reply, /*parallel=*/false);
            if (!again) return F::malformed_response(std::move(again).error());
            p->page = std::move(again).value();
        }
        if (paging_detail::item_count(op, p->page) != 0) pages.push_back(std::move(p->page));
        return std::nullopt;
    };
    bool first = true;
    for (;;) {
        std::optional<std::string> token;
        auto due = cursor.begin_page(token);
        if (due == PageCursor::Due::end) break;
        if (due == PageCursor::Due::failure) {
            if (auto e = settle()) co_return Err{std::move(*e)};
            co_return Err{F::repeated_token(cursor.repeated_token())};
        }
        if (!first || !F::first_page_keeps_token) token_field = std::move(token);
        first = false;
        auto body = co_await Pipeline<F>::run_body(service, op, request);
        if (!body) cursor.page_failed();
        // The page before is due first, its error first.
        if (auto e = settle()) co_return Err{std::move(*e)};
        if (!body) co_return Err{std::move(body).error()};

        auto p = std::make_unique<Pending>(*op.reply);
        p->body = std::move(body).value();
        common::runtime::Runtime* rt = common::runtime::current();
        if (rt != nullptr && p->split.start(p->body, *op.reply, p->page.get())) {
            cursor.end_page(p->split.count(), paging_detail::next_token(op, p->page));
            Pending* raw = p.get();
            p->batch = common::runtime::Batch::start(*rt, p->split.runs(),
                                                     [raw](std::size_t run) { raw->split.read_run(run); });
            pending = std::move(p);
            continue;
        }
        auto page = decode_reply(p->body, *op.reply, /*parallel=*/true);
        if (!page) {
            cursor.page_failed();
            co_return Err{F::malformed_response(std::move(page).error())};
        }
        const std::size_t count = paging_detail::item_count(op, page.value());
        cursor.end_page(count, paging_detail::next_token(op, page.value()));
        if (count != 0) pages.push_back(std::move(page).value());
    }
    if (auto e = settle()) co_return Err{std::move(*e)};
    co_return std::move(pages);
}

template <class F>
auto Pipeline<F>::gather_pages(const ServiceClientBase& service, const OperationDesc& op, void* request)
    -> asio::awaitable<Result<F, std::vector<common::model::OwnedMessage>>> {
    return rest::gather_pages<F>(service, op, request);
}

template <class F, class B>
concept ListBuilder = requires(B b, const B cb, typename B::Page page) {
    typename B::Item;
    { cb.max_results() } -> std::same_as<std::optional<std::int32_t>>;
    b.set_page_token(std::optional<std::string>{});
    { cb.fetch_page() } -> std::same_as<asio::awaitable<Result<F, typename B::Page>>>;
    { B::page_items(page) } -> std::same_as<common::model::ListOf<typename B::Item>&>;
    B::page_next_token(page);
};

namespace paging_detail {
inline const std::string* token_ptr(const std::optional<std::string>& t) { return t ? &*t : nullptr; }
inline const std::string* token_ptr(const std::string& t) { return &t; }
}  // namespace paging_detail

template <class F, class B>
class PageStream {
public:
    using Page = typename B::Page;

    // Sends nothing; the budget is the builder's `max_results` now.
    explicit PageStream(B builder) : builder_(std::move(builder)), cursor_(builder_.max_results()) {}
    // With an item budget of its own (unset: no limit); the request's
    // budget field still goes unchanged with every page.
    PageStream(B builder, std::optional<std::int32_t> budget) : builder_(std::move(builder)), cursor_(budget) {}

    // The next page or its error, or nothing once the listing has ended.
    // At most one page request per call. The stream must outlive the awaitable.
    asio::awaitable<std::optional<Result<F, Page>>> next() {
        static_assert(ListBuilder<F, B>);
        std::optional<std::string> token;
        switch (cursor_.begin_page(token)) {
            case PageCursor::Due::end:
                co_return std::nullopt;
            case PageCursor::Due::failure:
                co_return Result<F, Page>(Err{F::repeated_token(cursor_.repeated_token())});
            case PageCursor::Due::request:
                break;
        }
        if (started_ || !F::first_page_keeps_token) builder_.set_page_token(std::move(token));
        started_ = true;
        auto page = co_await builder_.fetch_page();
        if (!page) {
            cursor_.page_failed();
            co_return std::move(page);
        }
        cursor_.end_page(B::page_items(page.value()).size(),
                         paging_detail::token_ptr(B::page_next_token(page.value())));
        co_return std::move(page);
    }

    const B& builder() const { return builder_; }
    std::optional<std::int64_t> budget() const { return cursor_.budget(); }

private:
    B builder_;
    PageCursor cursor_;
    bool started_ = false;
};

template <class F, class B>
class ItemStream {
public:
    using Item = typename B::Item;

    explicit ItemStream(B builder) : pages_(std::move(builder)) {}

    // The next item, or the error of the page that failed, or nothing at the
    // end. Items of a page come in the order of its list; the next page is
    // requested only when the open one is used up.
    asio::awaitable<std::optional<Result<F, Item>>> next() {
        for (;;) {
            if (index_ < items_.size()) co_return Result<F, Item>(std::move(items_[index_++]));
            items_.clear();
            index_ = 0;
            auto page = co_await pages_.next();
            if (!page) co_return std::nullopt;
            if (!*page) co_return Result<F, Item>(Err{std::move(*page).error()});
            items_ = std::move(B::page_items(page->value()));
        }
    }

private:
    PageStream<F, B> pages_;
    common::model::ListOf<Item> items_;
    std::size_t index_ = 0;
};

// Joins lists of items into one with one allocation, so each item moves
// once (growing the list page by page would move every earlier item again
// with every page); each list is let go once its items have moved.
template <class Item, class Lists, class ListOf>
std::vector<Item> join_lists(Lists& lists, ListOf list_of) {
    std::size_t total = 0;
    for (auto& l : lists) total += list_of(l).size();
    std::vector<Item> items;
    items.reserve(total);
    for (auto& l : lists) {
        for (auto& item : list_of(l)) items.push_back(std::move(item));
        list_of(l) = {};
    }
    return items;
}

// Every item of every page in the order received, or the first error alone.
template <class F, class B>
asio::awaitable<Result<F, std::vector<typename B::Item>>> gather_stream(
    PageStream<F, B> pages) {
    using Item = typename B::Item;
    using List = common::model::ListOf<Item>;
    std::vector<List> lists;
    for (;;) {
        auto page = co_await pages.next();
        if (!page) break;
        if (!*page) co_return Err{std::move(*page).error()};
        auto& page_items = B::page_items(page->value());
        if (!page_items.empty()) lists.push_back(std::move(page_items));
    }
    if constexpr (std::is_same_v<List, std::vector<Item>>) {
        if (lists.size() == 1) co_return std::move(lists.front());
    }
    co_return join_lists<Item>(lists, [](List& l) -> List& { return l; });
}

// Every item of a typed list builder's listing; the budget is the
// builder's `max_results`.
template <class F, class B>
asio::awaitable<Result<F, std::vector<typename B::Item>>> gather(B builder) {
    return gather_stream(PageStream<F, B>(std::move(builder)));
}

// With an item limit given apart from the request (unset: no limit).
template <class F, class B>
asio::awaitable<Result<F, std::vector<typename B::Item>>> gather(
    B builder, std::optional<std::int32_t> limit) {
    return gather_stream(PageStream<F, B>(std::move(builder), limit));
}

// A generated list builder's `send()`: every item of every page through
// the operation table (`Pipeline<F>::gather_pages`), moved into one list.
template <class F, class B>
asio::awaitable<Result<F, std::vector<typename B::Item>>> gather_listing(B builder) {
    using Item = typename B::Item;
    using Page = typename B::Page;
    auto pages = co_await Pipeline<F>::gather_pages(builder.client, B::operation(), &builder.request);
    if (!pages) co_return Err{std::move(pages).error()};
    auto& list = pages.value();
    if constexpr (std::is_same_v<common::model::ListOf<Item>, std::vector<Item>>) {
        if (list.size() == 1) co_return std::move(B::page_items(*static_cast<Page*>(list.front().get())));
    }
    co_return join_lists<Item>(list, [](common::model::OwnedMessage& page) -> common::model::ListOf<Item>& {
        return B::page_items(*static_cast<Page*>(page.get()));
    });
}

}  // namespace rest
