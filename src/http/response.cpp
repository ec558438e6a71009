// Response: a reply whose head has arrived; its body read whole (`bytes`)
// or frame by frame (`frame`), or released unread.
#include "http/pool_detail.hpp"


namespace dezudad_http {

// With its head, the transfer sends nothing more (see detail::prereq_cb).
Response::Response(std::shared_ptr<detail::Transfer> t)
    : t_(std::move(t)), status_(t_->status), sends_(t_->wire_requests ? t_->wire_requests : 1) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        this->~Response();
        new (this) Response(std::move(other));
    }
    return *this;
}

namespace {
const std::string kNoText;
const Headers kNoHeaders;
}  // namespace

const std::string& Response::reason() const { return t_ ? t_->reason : kNoText; }
const std::string& Response::version() const { return t_ ? t_->version : kNoText; }
const Headers& Response::headers() const { return t_ ? t_->headers : kNoHeaders; }
const std::string& Response::url() const { return t_ ? t_->url : kNoText; }
const Request* Response::hop() const { return t_ ? t_->hop.get() : nullptr; }

Response::~Response() {
    if (!t_) return;
    detail::Shard* shard = t_->shard;
    if (!shard) return;
    std::lock_guard<detail::GatedMutex> lock(shard->mu);
    if (t_->done) return;
    // Drained (so its connection can be reused) or cut off, in the background.
    t_->abandoned = true;
    t_->sink = nullptr;
    t_->whole = std::string();
    t_->chunks.clear();
    t_->buffered = 0;
    shard->unpause(*t_);
}


namespace detail {
namespace {
// Takes what the transfer has when it wakes, then resumes the reader.
struct TakeThenFire final : Waiter {
    Transfer* t;
    std::unique_ptr<Waiter> inner;
    void fire() override {
        t->take_available();
        inner->fire();
    }
};
}  // namespace

// Waits for the transfer's body to move on, polling the reply's socket on
// this thread (ReplyPoll) rather than waiting for a worker: returns at once
// when `ready()` holds (checked under the shard's lock), else when curl wakes
// the body waiter.
template <class Ready>
asio::awaitable<void> wait_polled(Shard* shard, Transfer* t, Ready ready) {
    ReplyPoll poll;
    co_await wait_on([&](auto handler) {
        {
            std::lock_guard<detail::GatedMutex> lock(shard->mu);
            auto w = make_waiter(std::move(handler));
            if (ready()) {
                w->fire();
                return;
            }
            t->body_waiter = std::move(w);
            t->waker = common::runtime::current_waker();
            poll.aim(shard, *t);
        }
        poll.install();
    });
    common::runtime::clear_wait_hook(&poll);
    poll.release();
}
}  // namespace detail

asio::awaitable<void> Response::fill() {
    detail::Transfer* t = t_.get();
    if (t->r_body_done || !t->r_pending.empty()) co_return;
    detail::Shard* shard = t->shard;
    {
        std::lock_guard<detail::GatedMutex> lock(shard->mu);
        if (t->take_available()) co_return;
    }
    co_await detail::wait_on([&](auto handler) {
        std::lock_guard<detail::GatedMutex> lock(shard->mu);
        auto w = detail::make_waiter(std::move(handler));
        if (t->take_available()) {
            w->fire();
            return;
        }
        auto again = std::make_unique<detail::TakeThenFire>();
        again->t = t;
        again->inner = std::move(w);
        t->body_waiter = std::move(again);
    });
}

asio::awaitable<Result<Frame, HttpError>> Response::frame() {
    if (!t_) co_return Frame{};
    co_await fill();
    detail::Transfer* t = t_.get();
    if (!t->r_pending.empty()) {
        Frame f;
        f.kind = Frame::Kind::Data;
        f.data = std::move(t->r_pending.front());
        t->r_pending.pop_front();
        co_return f;
    }
    if (t->r_body_error) co_return Err{*t->r_body_error};
    if (!t->r_trailers_given && !t->r_trailers.empty()) {
        t->r_trailers_given = true;
        Frame f;
        f.kind = Frame::Kind::Trailers;
        f.trailers = t->r_trailers;
        co_return f;
    }
    co_return Frame{};
}

namespace {
// The pieces of a body in order, as one text (the only piece moved, not copied).
void append_pieces(std::string& out, detail::ChunkQueue& pieces) {
    for (auto& p : pieces) {
        if (out.empty()) out = std::move(p);
        else out += p;
    }
    pieces.clear();
}

// With the shard's lock held, for a transfer that has ended: the rest of its
// body into `out`; its error and trailers stay with the reply.
void take_ended(detail::Transfer& t, std::string& out) {
    append_pieces(out, t.r_pending);
    if (!t.collect_all) append_pieces(out, t.chunks);
    else out = std::move(t.whole);
    t.chunks.clear();
    t.buffered = 0;
    t.r_body_done = true;
    if (t.result != CURLE_OK) t.r_body_error = detail::body_error(t);
    t.r_trailers = std::move(t.trailers);
}
}  // namespace

std::optional<Result<std::string, HttpError>> Response::bytes_now(std::string* came) {
    std::string out;
    if (!t_) return Result<std::string, HttpError>(std::move(out));
    detail::Transfer* t = t_.get();
    if (!t->r_body_done) {
        std::lock_guard<detail::GatedMutex> lock(t->shard->mu);
        if (!t->done) return std::nullopt;
        take_ended(*t, out);
    } else {
        append_pieces(out, t->r_pending);
    }
    if (t->r_body_error) {
        if (came) *came = std::move(out);
        return Result<std::string, HttpError>(Err{*t->r_body_error});
    }
    return Result<std::string, HttpError>(std::move(out));
}

asio::awaitable<Result<std::string, HttpError>> Response::bytes(std::string* came) {
    if (auto now = bytes_now(came)) co_return std::move(*now);
    std::string out;
    detail::Transfer* t = t_.get();
    detail::Shard* shard = t->shard;
    bool waits = false;
    if (!t->r_body_done) {
        std::lock_guard<detail::GatedMutex> lock(shard->mu);
        if (t->done) {
            // Ended meanwhile.
            take_ended(*t, out);
        } else if (!t->collect_all) {
            // The rest of the body is collected in one buffer, sized from the
            // announced length (within reason: the announcement is the server's).
            t->collect_all = true;
            size_t have = t->buffered;
            for (const auto& p : t->r_pending) have += p.size();
            size_t want = have;
            if (const std::string* cl = header("content-length")) {
                size_t n = 0;
                bool digits = !cl->empty() && cl->size() <= 18;
                for (char c : *cl) {
                    if (c < '0' || c > '9') digits = false;
                    else n = n * 10 + size_t(c - '0');
                }
                if (digits) {
                    t->announced = n;
                    want = std::max(want, std::min(n, detail::kReserveLimit));
                }
            }
            std::string whole;
            whole.reserve(want);
            for (auto& p : t->r_pending) whole += p;
            t->r_pending.clear();
            for (auto& c : t->chunks) whole += c;
            t->chunks.clear();
            t->buffered = 0;
            t->whole = std::move(whole);
            shard->unpause(*t);
            waits = !t->done;
            if (!waits) {
                out = std::move(t->whole);
                t->r_body_done = true;
                if (t->result != CURLE_OK) t->r_body_error = detail::body_error(*t);
                t->r_trailers = std::move(t->trailers);
            }
        } else {
            waits = true;
        }
    } else {
        append_pieces(out, t->r_pending);
    }
    if (waits) {
        co_await detail::wait_polled(shard, t, [t] { return t->done; });
        // Done: curl writes nothing more to this transfer.
        t->r_body_done = true;
        if (t->result != CURLE_OK) t->r_body_error = detail::body_error(*t);
        t->r_trailers = std::move(t->trailers);
        out = std::move(t->whole);
    }
    if (t->r_body_error) {
        if (came) *came = std::move(out);
        co_return Err{*t->r_body_error};
    }
    co_return out;
}

namespace {
// Feeds the queued pieces to the sink in order; false when it stopped (what
// it did not take stays queued). `buffered` follows what leaves the queue.
bool feed(BodySink& sink, detail::ChunkQueue& q, size_t* buffered) {
    while (!q.empty()) {
        std::string& p = q.front();
        size_t n = p.size();
        size_t taken = n;
        bool more = sink.take(p, taken);
        if (taken > n) taken = n;
        if (buffered) *buffered -= taken;
        if (taken == n) q.pop_front();
        else p.erase(0, taken);
        if (!more) return false;
    }
    return true;
}

// With the shard's lock held, for a transfer that has ended and whose body
// has been handed out: its error and trailers stay with the reply.
void mark_ended(detail::Transfer& t) {
    t.r_body_done = true;
    if (t.result != CURLE_OK) t.r_body_error = detail::body_error(t);
    t.r_trailers = std::move(t.trailers);
}
}  // namespace

asio::awaitable<Result<bool, HttpError>> Response::read_into(BodySink& sink) {
    if (!t_) co_return true;
    detail::Transfer* t = t_.get();
    if (!feed(sink, t->r_pending, nullptr)) co_return false;
    if (t->r_body_done) {
        if (t->r_body_error) co_return Err{*t->r_body_error};
        co_return true;
    }
    detail::Shard* shard = t->shard;
    {
        std::lock_guard<detail::GatedMutex> lock(shard->mu);
        if (t->collect_all) {
            // A whole-body read was begun (and given up): what it holds first.
            std::string whole = std::move(t->whole);
            t->collect_all = false;
            if (!whole.empty()) t->chunks.emplace_back(std::move(whole));
        }
        if (!feed(sink, t->chunks, &t->buffered)) co_return false;
        t->buffered = 0;
        if (!t->done) {
            t->sink = &sink;
            shard->unpause(*t);  // what curl held back comes now
            if (!t->sink) co_return false;
        }
        if (t->done) {
            t->sink = nullptr;
            mark_ended(*t);
            if (t->r_body_error) co_return Err{*t->r_body_error};
            co_return true;
        }
    }
    co_await detail::wait_polled(shard, t, [t] { return t->done || !t->sink; });
    std::lock_guard<detail::GatedMutex> lock(shard->mu);
    if (!t->sink) co_return false;  // stopped (the rest is queued)
    t->sink = nullptr;
    mark_ended(*t);
    if (t->r_body_error) co_return Err{*t->r_body_error};
    co_return true;
}

}  // namespace dezudad_http
