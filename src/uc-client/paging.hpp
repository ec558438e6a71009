// Paged listings: one mechanism for every list operation of the catalog.
//
// `PageCursor` (rest/paging.hpp) is the walk itself, apart from how pages are fetched: the
// first request goes without a page token (also when the caller set one),
// every later one with the token of the page before it; `max_results` goes
// unchanged with every page. After a page, a set budget is lowered by the
// page's item count; the listing ends when the budget is set and spent (0 or
// less), when the page has no next token, or at the next pull when that
// token is empty. The last page is handed out whole, so a listing may give
// more items than `max_results`. A failed page is handed out once and ends
// the listing. A server that answers with a token this listing has already
// sent (the one just sent, or an earlier one: a server cycling A, B, A, ...)
// would page forever: that ends the listing with a `Generic` error naming
// the token, after the page that carried it.
//
// Two ways run that walk. `gather_pages` runs it over the operation table
// (operation.hpp): every listing, from the Python methods and the request
// builders' `send()` alike. `PageStream`, `ItemStream` and `gather` run it
// over any typed list builder (the generated builders; a fake one in tests):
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
// `ItemStream` hands out the items of the pages one by one, fetching the
// next page only when the open one is used up; `gather` collects every item
// of every page, or gives the first error alone.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/model/owned.hpp"
#include "uc-client/error.hpp"
#include "rest/paging.hpp"
#include "uc-client/pipeline.hpp"

namespace uc_client::paging {

// A typed list builder the streams run (rest/paging.hpp), with the
// catalog's optional next-page token.
template <class B>
concept ListBuilder = rest::ListBuilder<detail::CatalogFamily, B> && requires(typename B::Page page) {
    { B::page_next_token(page) } -> std::same_as<std::optional<std::string>&>;
};

// The error that ends a listing whose server answers with a page token the
// listing has already sent.
error::Error repeated_token_error(const std::string& token);

// The walk over the pages of one listing (see above).
using rest::PageCursor;

// Every page of the paged operation `op` in the order received, as reply
// messages (pages without items left out), or the first error alone. The
// budget is the request's `max_results`; the request's page token is set
// before each page, so the request must outlive the awaitable, as must
// `service`. Long pages are read with their lists split over the runtime's
// workers, one page read behind the requests: the next page is requested as
// soon as the record around a page's list is read (its next token and item
// count are then known), while the list's elements are still being read.
// Before the page after that is requested, the earlier one must be
// complete; a page whose elements fail to read is read again front to back
// for its exact error, which ends the listing as it would have (at most one
// request went out past it).
asio::awaitable<Result<std::vector<common::model::OwnedMessage>>> gather_pages(
    const detail::ServiceClientBase& service, const detail::OperationDesc& op, void* request);

template <class B>
using PageStream = rest::PageStream<detail::CatalogFamily, B>;
template <class B>
using ItemStream = rest::ItemStream<detail::CatalogFamily, B>;

// Joins lists of items into one with one allocation, so each item moves
// once (growing the list page by page would move every earlier item again
// with every page).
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
template <ListBuilder B>
asio::awaitable<Result<std::vector<typename B::Item>>> gather_pages(PageStream<B> pages) {
    using Item = typename B::Item;
    std::vector<std::vector<Item>> lists;
    for (;;) {
        auto page = co_await pages.next();
        if (!page) break;
        if (!*page) co_return Err{std::move(*page).error()};
        auto& page_items = B::page_items(page->value());
        if (!page_items.empty()) lists.push_back(std::move(page_items));
    }
    if (lists.size() == 1) co_return std::move(lists.front());
    co_return join_lists<Item>(lists, [](std::vector<Item>& l) -> std::vector<Item>& { return l; });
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

// A generated list builder's `send()`: every item of every page through
// the operation table (`gather_pages` above), moved into one typed list.
template <class B>
asio::awaitable<Result<std::vector<typename B::Item>>> gather_listing(B builder) {
    using Item = typename B::Item;
    auto pages = co_await gather_pages(builder.client, B::operation(), &builder.request);
    if (!pages) co_return Err{std::move(pages).error()};
    auto& list = pages.value();
    if (list.size() == 1) co_return std::move(B::page_items(*static_cast<typename B::Page*>(list.front().get())));
    co_return join_lists<Item>(list, [](common::model::OwnedMessage& page) -> std::vector<Item>& {
        return B::page_items(*static_cast<typename B::Page*>(page.get()));
    });
}

}  // namespace uc_client::paging
