#include "uc-client/paging.hpp"

#include <memory>

#include "common/json/split.hpp"
#include "common/model/table.hpp"
#include "common/runtime/parallel.hpp"

namespace uc_client::paging {

error::Error repeated_token_error(const std::string& token) {
    return error::Error::generic("the listing was stopped: the server answered with the page token \"" + token +
                                 "\", which this listing had already sent, so further pages would never end");
}

PageCursor::Due PageCursor::begin_page(std::optional<std::string>& token) {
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
            sent_tokens_.insert(token_);
            token = std::move(token_);
            return Due::request;
        case State::Start:
            break;
    }
    token.reset();
    return Due::request;
}

void PageCursor::end_page(std::size_t count, const std::optional<std::string>& next_token) {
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

namespace {

namespace m = common::model;
using common::model::OwnedMessage;

const m::FieldInfo& reply_field(const detail::OperationDesc& op, std::uint16_t index) {
    return op.reply->fields[index];
}

std::size_t item_count(const detail::OperationDesc& op, const OwnedMessage& page) {
    const m::FieldInfo& f = reply_field(op, op.paging->items);
    return f.message->ops->list_size(m::field_ptr(page.get(), f));
}

const std::optional<std::string>& next_token(const detail::OperationDesc& op, const OwnedMessage& page) {
    return *static_cast<const std::optional<std::string>*>(
        m::field_ptr(page.get(), reply_field(op, op.paging->next_page_token)));
}

// A page being read on the workers.
struct Pending {
    std::string body;
    OwnedMessage page;
    common::json::SplitRead split;
    std::shared_ptr<common::runtime::Batch> batch;
    explicit Pending(const m::MessageTable& table) : page(table) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        if (batch) batch->finish();  // no job may outlive the page
    }
};

}  // namespace

asio::awaitable<Result<std::vector<OwnedMessage>>> gather_pages(const detail::ServiceClientBase& service,
                                                               const detail::OperationDesc& op, void* request) {
    const m::MessageTable& req = *op.request;
    auto& token_field = *static_cast<std::optional<std::string>*>(m::field_ptr(request, req.fields[op.paging->page_token]));
    PageCursor cursor(*static_cast<const std::optional<std::int32_t>*>(
        m::field_ptr(request, req.fields[op.paging->max_results])));
    std::vector<OwnedMessage> pages;
    std::unique_ptr<Pending> pending;
    // Completes the page being read: it joins the pages, or its error.
    auto settle = [&]() -> std::optional<error::Error> {
        if (!pending) return std::nullopt;
        std::unique_ptr<Pending> p = std::move(pending);
        p->batch->finish();
        if (!p->split.ok()) {
            auto again = detail::decode_reply(p->body, *op.reply, /*parallel=*/false);
            if (!again) return std::move(again).error();
            p->page = std::move(again).value();
        }
        if (item_count(op, p->page) != 0) pages.push_back(std::move(p->page));
        return std::nullopt;
    };
    for (;;) {
        std::optional<std::string> token;
        auto due = cursor.begin_page(token);
        if (due == PageCursor::Due::end) break;
        if (due == PageCursor::Due::failure) {
            if (auto e = settle()) co_return Err{std::move(*e)};
            co_return Err{cursor.take_failure()};
        }
        token_field = std::move(token);
        auto body = co_await detail::run_body(service, op, request);
        if (!body) cursor.page_failed();
        // The page before is due first, its error first.
        if (auto e = settle()) co_return Err{std::move(*e)};
        if (!body) co_return Err{std::move(body).error()};

        auto p = std::make_unique<Pending>(*op.reply);
        p->body = std::move(body).value();
        common::runtime::Runtime* rt = common::runtime::current();
        if (rt != nullptr && p->split.start(p->body, *op.reply, p->page.get())) {
            cursor.end_page(p->split.count(), next_token(op, p->page));
            Pending* raw = p.get();
            p->batch = common::runtime::Batch::start(*rt, p->split.runs(),
                                                     [raw](std::size_t run) { raw->split.read_run(run); });
            pending = std::move(p);
            continue;
        }
        auto page = detail::decode_reply(p->body, *op.reply, /*parallel=*/true);
        if (!page) {
            cursor.page_failed();
            co_return Err{std::move(page).error()};
        }
        cursor.end_page(item_count(op, page.value()), next_token(op, page.value()));
        if (item_count(op, page.value()) != 0) pages.push_back(std::move(page).value());
    }
    if (auto e = settle()) co_return Err{std::move(*e)};
    co_return std::move(pages);
}

}  // namespace uc_client::paging
