// What the generated request builders and per-service clients of the
// control plane build on: its pipeline (pipeline.hpp) and the builders'
// common part.
//
// A builder is a thin typed front door over its operation's row of the
// operation table: it holds the per-service client and the request message
// (filled by its constructor and `with_` setters) and runs the row once.
// What `send` gives (`Output`): the reply, or for a listing every item of
// every page (the request's page_size is also the item budget).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/model/types.hpp"
#include "control-plane-client/error.hpp"
#include "rest/paging.hpp"
#include "control-plane-client/pipeline.hpp"

namespace dezudad_control_plane_client::detail {

// The common part of the builder `Self` of one operation `Op`.
template <class Self, class ServiceT, class RequestT, class ReplyT, const OperationDesc& Op>
class Builder {
public:
    using Service = ServiceT;
    using Request = RequestT;
    using Reply = ReplyT;
    using Output = ReplyT;

    static const OperationDesc& operation() { return Op; }
    // The HTTP request this builder sends (URL with its query, body), unsent.
    Result<dezudad_http::CloudRequestBuilder> prepare() const { return detail::prepare(client, Op, &request); }
    // Runs the operation once; consumes the builder.
    asio::awaitable<Result<Output>> send() && { return send_owned(std::move(static_cast<Self&>(*this))); }

    Service client;
    Request request{};

protected:
    explicit Builder(Service service) : client(std::move(service)) {}

private:
    static asio::awaitable<Result<Output>> send_owned(Self self) {
        co_return co_await call<Reply>(self.client, Op, &self.request);
    }
};

// The common part of the builder `Self` of one paged listing `Op`.
template <class Self, class ServiceT, class RequestT, class PageT, class ItemT, const OperationDesc& Op,
          std::optional<std::string> RequestT::*PageToken, std::optional<std::int32_t> RequestT::*PageSize,
          common::model::ListOf<ItemT> PageT::*Items, std::string PageT::*NextToken>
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
    // Paging (rest/paging.hpp): the page size is also the item
    // budget; each page is one run of the operation.
    std::optional<std::int32_t> max_results() const { return request.*PageSize; }
    void set_page_token(std::optional<std::string> token) { request.*PageToken = std::move(token); }
    // One page request, with the request as it stands.
    asio::awaitable<Result<Page>> fetch_page() const { return call<Page>(client, Op, &request); }
    static common::model::ListOf<Item>& page_items(Page& page) { return page.*Items; }
    static std::string& page_next_token(Page& page) { return page.*NextToken; }
    // The items of every page, one by one; nothing is sent before the first
    // pull. Consumes the builder.
    rest::ItemStream<ControlPlaneFamily, Self> into_stream() && {
        return rest::ItemStream<ControlPlaneFamily, Self>(std::move(static_cast<Self&>(*this)));
    }
    // Every item of every page, or the first error; consumes the builder.
    asio::awaitable<Result<Output>> send() && { return gather_owned(std::move(static_cast<Self&>(*this))); }

    Service client;
    Request request{};

protected:
    explicit PagedBuilder(Service service) : client(std::move(service)) {}

private:
    static asio::awaitable<Result<Output>> gather_owned(Self self) {
        auto pages = co_await gather_pages(self.client, Op, &self.request);
        if (!pages) co_return Err{std::move(pages).error()};
        Output items;
        for (auto& page : pages.value()) {
            for (auto& item : static_cast<Page*>(page.get())->*Items) items.push_back(std::move(item));
        }
        co_return items;
    }
};

}  // namespace dezudad_control_plane_client::detail
