// What the generated request builders and per-service clients build on: the
// operation pipeline, the paging streams, the builders' common part and the
// map setters' helper.
//
// A builder is a thin typed front door over its operation's row of the
// operation table: it holds the per-service client and the request message
// (filled by its constructor and `with_` setters), and runs the row through
// the pipeline. What `send` gives (`Output`): the reply, `Nothing`, or for a
// paged listing every item of every page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/model/types.hpp"
#include "http/cloud_client.hpp"
#include "uc-client/error.hpp"
#include "uc-client/paging.hpp"
#include "uc-client/pipeline.hpp"

namespace uc_client::detail {

// A new map from any collection of key/value pairs whose parts convert to
// strings; a key given twice keeps its later value.
template <class Pairs>
common::model::StringMap make_map(const Pairs& pairs) {
    std::vector<common::model::StringMap::value_type> entries;
    for (const auto& [key, value] : pairs) entries.emplace_back(std::string(key), std::string(value));
    common::model::StringMap map;
    map.assign_entries(entries.data(), entries.size());
    return map;
}

inline common::model::StringMap make_map(common::model::StringMap map) { return map; }

// The common part of the builder `Self` of one operation `Op`.
template <class Self, class ServiceT, class RequestT, class ReplyT, const OperationDesc& Op>
class Builder {
public:
    using Service = ServiceT;
    using Request = RequestT;
    using Reply = ReplyT;
    using Output = ReplyT;

    // The operation's row of the operation table.
    static const OperationDesc& operation() { return Op; }
    // The HTTP request this builder sends (URL with its query, body), unsent.
    Result<dezudad_http::CloudRequestBuilder> prepare() const { return detail::prepare(client, Op, &request); }
    // Runs the operation once; consumes the builder.
    asio::awaitable<Result<Output>> send() && { return send_owned(std::move(static_cast<Self&>(*this))); }
    // Runs the operation once; the awaitable refers to this builder, which must outlive it.
    asio::awaitable<Result<Output>> send_ref() const { return call<Reply>(client, Op, &request); }

    Service client;
    Request request{};

protected:
    explicit Builder(Service service) : client(std::move(service)) {}
};

// The common part of the builder `Self` of one paged listing `Op`: its
// request's page token and budget, its page's items and next token.
template <class Self, class ServiceT, class RequestT, class PageT, class ItemT, const OperationDesc& Op,
          std::optional<std::string> RequestT::*PageToken, std::optional<std::int32_t> RequestT::*MaxResults,
          std::vector<ItemT> PageT::*Items, std::optional<std::string> PageT::*NextToken>
class PagedBuilder {
public:
    using Service = ServiceT;
    using Request = RequestT;
    using Reply = PageT;
    using Page = PageT;
    using Item = ItemT;
    using Output = std::vector<ItemT>;

    static const OperationDesc& operation() { return Op; }
    Result<dezudad_http::CloudRequestBuilder> prepare() const { return detail::prepare(client, Op, &request); }

    // Paging: each page is one run of the operation.
    std::optional<std::int32_t> max_results() const { return request.*MaxResults; }
    void set_page_token(std::optional<std::string> token) { request.*PageToken = std::move(token); }
    asio::awaitable<Result<Page>> fetch_page() const { return call<Page>(client, Op, &request); }
    // One page request; its reply body as received (for readers that decode it themselves).
    asio::awaitable<Result<std::string>> fetch_page_body() const { return run_body(client, Op, &request); }
    static std::vector<Item>& page_items(Page& page) { return page.*Items; }
    static std::optional<std::string>& page_next_token(Page& page) { return page.*NextToken; }
    // The items of every page, one by one; nothing is sent before the first pull.
    paging::ItemStream<Self> into_stream() && { return paging::ItemStream<Self>(std::move(static_cast<Self&>(*this))); }
    // Every item of every page, or the first error; the budget is `max_results`.
    asio::awaitable<Result<Output>> send() && { return paging::gather_listing(std::move(static_cast<Self&>(*this))); }

    Service client;
    Request request{};

protected:
    explicit PagedBuilder(Service service) : client(std::move(service)) {}
};

}  // namespace uc_client::detail
