/*
 * Keeps the state of one listing between page requests and reads the paging fields of type-erased
 * messages by their table index. `begin_page` leads to a request, and `end_page` then picks the
 * next state from the budget and the token. A request must be answered by `end_page` or
 * `page_failed` before the next pull, since `begin_page` leaves the state as it was when it asks
 * for a page.
 */
#include "rest/paging.hpp"

#include "common/model/types.hpp"

namespace rest {

void append_repeated_token_text(std::string& out, std::string_view token) {
    out += "the listing was stopped: the server answered with the page token \"";
    out += token;
    out += "\", which this listing had already sent, so further pages would never end";
}

std::string repeated_token_text(std::string_view token) {
    std::string out;
    append_repeated_token_text(out, token);
    return out;
}

PageCursor::Due PageCursor::begin_page(std::optional<std::string>& token) {
    switch (state_) {
        case State::Done:
            return Due::end;
        case State::Failed:
            // Moving to `Done` first makes the failure show once; a further pull gives `end`.
            state_ = State::Done;
            return Due::failure;
        case State::Next:
            if (token_.empty()) {
                state_ = State::Done;
                return Due::end;
            }
            // Recorded before the move below empties `token_`; `end_page` looks here for repeats.
            sent_tokens_.insert(token_);
            token = std::move(token_);
            return Due::request;
        case State::Start:
            break;
    }
    token.reset();
    return Due::request;
}

void PageCursor::end_page(std::size_t count, const std::string* next_token) {
    if (budget_) *budget_ -= static_cast<std::int64_t>(count);
    // With a budget of 5 and pages of 3 items, 2 is left after the first page and -1 after the
    // second, which ends the listing with 6 items. A budget of 0 still gets its first page, as the
    // check comes after one.
    if ((budget_ && *budget_ <= 0) || next_token == nullptr) {
        state_ = State::Done;
    } else if (!next_token->empty() && sent_tokens_.contains(*next_token)) {
        repeated_ = *next_token;
        state_ = State::Failed;
    } else {
        token_ = *next_token;
        state_ = State::Next;
    }
}

namespace paging_detail {

namespace m = common::model;

std::size_t item_count(const OperationDesc& op, const m::OwnedMessage& page) {
    const m::FieldInfo& f = op.reply->fields[op.paging->items];
    return f.message->ops->list_size(m::field_ptr(page.get(), f));
}

const std::string* next_token(const OperationDesc& op, const m::OwnedMessage& page) {
    const m::FieldInfo& f = op.reply->fields[op.paging->next_page_token];
    const void* p = m::field_ptr(page.get(), f);
    // Presence decides how the field is stored, so the cast must follow it.
    if (f.presence == m::Presence::Explicit) {
        const auto& o = *static_cast<const std::optional<std::string>*>(p);
        return o ? &*o : nullptr;
    }
    // A plain string: empty means no further page.
    return static_cast<const std::string*>(p);
}

std::optional<std::string>& page_token(const OperationDesc& op, void* request) {
    return *static_cast<std::optional<std::string>*>(m::field_ptr(request, op.request->fields[op.paging->page_token]));
}

std::optional<std::int32_t> budget(const OperationDesc& op, const void* request) {
    return *static_cast<const std::optional<std::int32_t>*>(
        m::field_ptr(request, op.request->fields[op.paging->max_results]));
}

}  // namespace paging_detail

}  // namespace rest
