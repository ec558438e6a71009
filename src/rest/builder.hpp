// What the generated request builders and per-service clients of every REST
// family build on: the builders' common part, for one operation and for a
// paged listing, the map setters' helper, and the clients of one named
// resource that hand builders out.
//
// A builder is a thin typed front door over its operation's row of the
// operation table: it holds the per-service client and the request message
// (filled by its constructor and `with_` setters), and runs the row through
// the pipeline of its family F (pipeline.hpp). What `send` gives (`Output`):
// the reply, `Nothing`, or for a paged listing every item of every page
// (the request's budget field, `max_results` or `page_size`, is also the
// item budget).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/model/types.hpp"
#include "http/cloud_client.hpp"
#include "rest/paging.hpp"
#include "rest/pipeline.hpp"

namespace rest {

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

// A request builder's `send() &&`: the builder lives in the awaitable.
template <class B>
asio::awaitable<Result<typename B::Family, typename B::Output>> send_owned(B builder) {
    co_return co_await builder.send_ref();
}

// What the builders of both kinds hold: the per-service client and the
// request message of the operation `Op` of the family F.
template <class F, class ServiceT, class RequestT, const OperationDesc& Op>
class BuilderBase {
public:
    using Family = F;
    using Service = ServiceT;
    using Request = RequestT;

    // The operation's row of the operation table.
    static const OperationDesc& operation() { return Op; }
    // The HTTP request this builder sends (URL with its query, body), unsent.
    Result<F, dezudad_http::CloudRequestBuilder> prepare() const { return Pipeline<F>::prepare(client, Op, &request); }

    Service client;
    Request request{};

protected:
    explicit BuilderBase(Service service) : client(std::move(service)) {}
};

// The common part of the builder `Self` of one operation `Op` of the family F.
template <class F, class Self, class ServiceT, class RequestT, class ReplyT, const OperationDesc& Op>
class Builder : public BuilderBase<F, ServiceT, RequestT, Op> {
public:
    using Reply = ReplyT;
    using Output = ReplyT;

    // Runs the operation once; consumes the builder.
    asio::awaitable<Result<F, Output>> send() && { return send_owned(std::move(static_cast<Self&>(*this))); }
    // Runs the operation once; the awaitable refers to this builder, which must outlive it.
    asio::awaitable<Result<F, Output>> send_ref() const { return call<F, Reply>(this->client, Op, &this->request); }

protected:
    explicit Builder(ServiceT service) : BuilderBase<F, ServiceT, RequestT, Op>(std::move(service)) {}
};

// The common part of the builder `Self` of one paged listing `Op` of the
// family F: its request's page token and budget, its page's items and next
// token (an optional string, or a plain one that is empty on the last page).
template <class F, class Self, class ServiceT, class RequestT, class PageT, class ItemT, const OperationDesc& Op,
          std::optional<std::string> RequestT::*PageToken, std::optional<std::int32_t> RequestT::*MaxResults,
          common::model::ListOf<ItemT> PageT::*Items, auto NextToken>
class PagedBuilder : public BuilderBase<F, ServiceT, RequestT, Op> {
public:
    using Reply = PageT;
    using Page = PageT;
    using Item = ItemT;
    using Output = std::vector<ItemT>;

    // Paging (paging.hpp): each page is one run of the operation, with the
    // request as it stands.
    std::optional<std::int32_t> max_results() const { return this->request.*MaxResults; }
    void set_page_token(std::optional<std::string> token) { this->request.*PageToken = std::move(token); }
    asio::awaitable<Result<F, Page>> fetch_page() const { return call<F, Page>(this->client, Op, &this->request); }
    static common::model::ListOf<Item>& page_items(Page& page) { return page.*Items; }
    static auto& page_next_token(Page& page) { return page.*NextToken; }
    // The items of every page, one by one; nothing is sent before the first
    // pull. Consumes the builder.
    ItemStream<F, Self> into_stream() && { return ItemStream<F, Self>(std::move(static_cast<Self&>(*this))); }
    // Every item of every page, or the first error; consumes the builder.
    asio::awaitable<Result<F, Output>> send() && { return gather_listing<F>(std::move(static_cast<Self&>(*this))); }

protected:
    explicit PagedBuilder(ServiceT service) : BuilderBase<F, ServiceT, RequestT, Op>(std::move(service)) {}
};

// A client of one named resource of the per-service client S: the name,
// exactly as given, and the service client. It never does I/O; its front
// doors (a family's derived classes) hand out the builders of the
// operations on that resource, made by `make`.
template <class S>
class NamedClient {
public:
    NamedClient(std::string name, S service) : name(std::move(name)), service(std::move(service)) {}

    std::string name;
    S service;

protected:
    // The builder B of an operation on this resource: the service client,
    // the name, then the operation's further required fields.
    template <class B, class... Args>
    B make(Args&&... args) const {
        return B(service, name, std::forward<Args>(args)...);
    }
};

}  // namespace rest
