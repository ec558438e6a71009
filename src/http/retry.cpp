#include "http/retry.hpp"

#include "common/runtime/runtime.hpp"
#include "common/sync/fork_mutex.hpp"
#include "common/text/utf8.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <cmath>
#include <mutex>
#include <random>

namespace dezudad_http {

// ---------------------------------------------------------------------------
// Backoff

namespace {

double seconds(Duration d) {
    auto ns = d.count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

Duration from_seconds(double s) {
    if (!(s > 0)) return Duration(0);
    double ns = std::round(s * 1e9);
    if (ns >= 9.2e18) return Duration(INT64_MAX);
    return Duration(static_cast<int64_t>(ns));
}

double uniform01() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return static_cast<double>(rng() >> 12) * (1.0 / 4503599627370496.0);  // 52 bits
}

}  // namespace

Backoff::Backoff(const BackoffConfig& c)
    : init(seconds(c.init_backoff)), current(seconds(c.init_backoff)), max(seconds(c.max_backoff)), base(c.base) {}

Duration Backoff::next() { return next_with(uniform01()); }

Duration Backoff::next_with(double u) {
    double d = current;
    double x = init + (current * base - init) * u;
    current = std::isnan(x) ? max : std::min(max, x);
    return from_seconds(d);
}

// ---------------------------------------------------------------------------
// UTF-8

std::string utf8_lossy(std::string_view s) { return common::text::lossy_utf8(s); }

namespace retry {

// ---------------------------------------------------------------------------
// retry::Error

std::optional<uint16_t> Error::status() const {
    if (auto* c = client()) return c->status;
    if (auto* r = request(); r && r->source.kind() == HttpErrorKind::Status) return r->source.status();
    return std::nullopt;
}

const std::optional<std::string>* Error::reply_body() const {
    if (auto* c = client()) return &c->body;
    return status() ? &kept_body_ : nullptr;
}

const std::optional<std::string>* Error::broke_off() const {
    if (auto* c = client()) return c->broke_off ? &c->broke_off : nullptr;
    return broke_off_ ? &broke_off_ : nullptr;
}

std::string broke_off_text(std::size_t came, const HttpError& read_error) {
    const DynError* inner = &read_error;
    while (inner->source()) inner = inner->source();
    std::string out = "its body broke off after " + std::to_string(came) + (came == 1 ? " byte: " : " bytes: ");
    inner->display(out);
    return out;
}

namespace {
dezudad_http::error::Kind kind_for(std::optional<uint16_t> status) {
    using K = dezudad_http::error::Kind;
    if (!status) return K::Generic;
    switch (*status) {
        case 304: return K::NotModified;
        case 401: return K::Unauthenticated;
        case 403: return K::PermissionDenied;
        case 404: return K::NotFound;
        case 409: return K::AlreadyExists;
        case 412: return K::Precondition;
        default: return K::Generic;
    }
}
}  // namespace

dezudad_http::error::Error Error::error() && {
    auto kind = kind_for(status());
    return dezudad_http::error::Error(kind, std::make_shared<Error>(std::move(*this)));
}

dezudad_http::error::Error Error::error() const& { return Error(*this).error(); }

void Error::display(std::string& out) const {
    struct V {
        std::string& out;
        void operator()(const BareRedirect&) {
            out += "Received redirect without LOCATION, this normally indicates an incorrectly configured region";
        }
        void operator()(const Client& c) {
            out += "Client error with status ";
            append_status(out, c.status);
            out += ": ";
            out += c.body ? *c.body : std::string("No Body");
            if (c.broke_off) {
                out += " (";
                out += *c.broke_off;
                out += ')';
            }
        }
        void operator()(const Request& r) {
            out += "Error after ";
            out += std::to_string(r.retries);
            out += " retries in ";
            append_duration(out, r.elapsed);
            out += ", max_retries:";
            out += std::to_string(r.max_retries);
            out += ", retry_timeout:";
            append_duration(out, r.retry_timeout);
            out += ", source:";
            r.source.display(out);
        }
        void operator()(const Transport& t) {
            out += "Transport error: ";
            if (t.source) t.source->display(out);
        }
    };
    std::visit(V{out}, v_);
    if (broke_off_ && !client()) {
        out += " (";
        out += *broke_off_;
        out += ')';
    }
}

void Error::debug(DebugWriter& w) const {
    struct V {
        DebugWriter& w;
        void operator()(const BareRedirect&) { w.unit("BareRedirect"); }
        void operator()(const Client& c) {
            w.begin_struct("Client");
            w.field("status");
            w.int64((int64_t)(c.status));
            w.field("body");
            write_optional_str(w, c.body ? &*c.body : nullptr);
            if (c.broke_off) {
                w.field("broke_off");
                w.str(*c.broke_off);
            }
            w.end_struct();
        }
        void operator()(const Request& r) {
            w.begin_struct("Request");
            w.field("retries");
            w.uint64(r.retries);
            w.field("max_retries");
            w.uint64(r.max_retries);
            w.field("elapsed");
            w.raw(format_duration(r.elapsed));
            w.field("retry_timeout");
            w.raw(format_duration(r.retry_timeout));
            w.field("source");
            r.source.debug(w);
            w.end_struct();
        }
        void operator()(const Transport& t) {
            w.begin_struct("Transport");
            w.field("source");
            if (t.source) t.source->debug(w); else w.unit("None");
            w.end_struct();
        }
    };
    std::visit(V{w}, v_);
}

const DynError* Error::source() const {
    if (auto* r = request()) return &r->source;
    if (auto* t = transport()) return t->source.get();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Log events

namespace {
common::sync::ForkMutex sink_mu;
std::shared_ptr<const LogSink> sink;

void emit(std::string message) {
    std::shared_ptr<const LogSink> s;
    {
        std::lock_guard<common::sync::ForkMutex> lock(sink_mu);
        s = sink;
    }
    if (!s || !*s) return;
    LogEvent ev{"INFO", "dezudad_http::retry", "dezudad_http::retry", std::move(message)};
    (*s)(ev);
}
}  // namespace

void set_log_sink(LogSink s) {
    auto p = s ? std::make_shared<const LogSink>(std::move(s)) : nullptr;
    std::lock_guard<common::sync::ForkMutex> lock(sink_mu);
    sink = std::move(p);
}

// ---------------------------------------------------------------------------
// Classification

bool is_retryable(const HttpError& e, bool idempotent) {
    // The server answered (a final status reached the client, a malformed
    // head among them): the request is never sent again, however the
    // exchange then ended (the transport decides it; see detail::end_head).
    if (e.answered()) return false;
    if (e.is_connect()) return true;
    if (e.kind() == HttpErrorKind::Body) return true;
    if (e.kind() == HttpErrorKind::Request && !e.is_timeout()) return true;
    if (e.is_timeout() && idempotent) return true;
    for (const DynError* c = e.source(); c; c = c->source()) {
        if (auto* ce = dynamic_cast<const CurlError*>(c)) {
            switch (ce->io_kind()) {
                case CurlError::IoKind::TimedOut: return idempotent;
                case CurlError::IoKind::ConnectionReset:
                case CurlError::IoKind::UnexpectedEof: return true;
                case CurlError::IoKind::Other: return false;
                case CurlError::IoKind::None: break;
            }
            if (ce->is_protocol()) return ce->is_timeout() && idempotent;
        }
    }
    return false;
}

}  // namespace retry

// ---------------------------------------------------------------------------
// The loop

namespace {

bool idempotent_method(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

std::string log_text(const char* head, Duration delay, uint64_t retry, uint64_t max, const std::string& err) {
    std::string s = head;
    s += format_f32(static_cast<float>(seconds(delay)));
    s += " seconds, retry ";
    s += std::to_string(retry);
    s += " of ";
    s += std::to_string(max);
    s += ": ";
    s += err;
    return s;
}

// A refused reply's body kept with its error: at most this much is read.
constexpr size_t kKeptBodyLimit = 64 << 10;

// The body of a server error, when it is not empty and not larger than the
// limit; a body that broke off is what came of it, and `broke_off` says how.
asio::awaitable<std::optional<std::string>> error_body(Response& resp, std::optional<std::string>& broke_off) {
    std::string out;
    for (;;) {
        auto f = co_await resp.frame();
        if (!f) {
            broke_off = retry::broke_off_text(out.size(), f.error());
            break;
        }
        if (f->kind == Frame::Kind::End) break;
        if (f->kind != Frame::Kind::Data) continue;
        if (f->data.size() > kKeptBodyLimit - out.size()) co_return std::nullopt;
        out += f->data;
    }
    if (out.empty()) co_return std::nullopt;
    co_return utf8_lossy(out);
}

asio::awaitable<void> sleep_for(Duration d) {
    // On the runtime's worker, whose poller exists: the caller's own context
    // has none, and making one for a wait would take descriptors that may
    // not be there (the wait ends on the caller's context all the same). The
    // worker lets go of the work it counted on the caller's context only
    // after handing the completion over, when the caller's call may have
    // returned and its thread ended: a caller's context outlives its thread
    // (see `common::runtime::current_waker`).
    common::runtime::Runtime* rt = common::runtime::current();
    asio::steady_timer timer(rt ? rt->executor() : co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<Response, retry::Error>> RetryableRequest::send() && {
    using RE = retry::Error;
    const auto start = std::chrono::steady_clock::now();
    uint64_t retries = 0;
    bool idempotent = idempotent_method(request.method);
    // A retry sends the redirect's hop that failed, as it was sent: the hops
    // before it were answered and are never sent again.
    auto resume_at = [&](const Request* hop) {
        if (!hop) return;
        request = *hop;
        idempotent = idempotent_method(request.method);
    };
    auto elapsed = [&] {
        auto d = std::chrono::steady_clock::now() - start;
        return d < Duration(0) ? Duration(0) : std::chrono::duration_cast<Duration>(d);
    };
    // Every request on the wire counts against the budget: curl's own
    // resends of an attempt, in each of its hops (a stream the server
    // refused, a reset asking for HTTP/1.1), as retries, and an attempt may
    // send at most what is left of it. So the retries the loop reports are
    // the requests it counted after the first. One resend in the call is
    // free, whichever attempt or hop makes it: curl's over a kept connection
    // that ended with nothing back; the transport counts it in no attempt's
    // sends (see detail::prereq_cb), and every attempt shares the one
    // `free_resend`.
    request.free_resend = std::make_shared<FreeResend>();
    auto count_sends = [&](std::uint32_t sends) {
        uint64_t extra = sends > 1 ? sends - 1 : 0;
        retries = std::min<uint64_t>(max_retries, retries + extra);
    };
    for (;;) {
        uint64_t left = max_retries > retries ? max_retries - retries : 0;
        request.wire_allowance = left >= UINT32_MAX - 1 ? UINT32_MAX : std::uint32_t(left + 1);
        auto r = co_await service->call(request);
        Duration took = elapsed();
        if (r) {
            Response resp = std::move(r.value());
            count_sends(resp.sends());
            uint16_t status = resp.status();
            if (status >= 200 && status <= 299) co_return std::move(resp);
            if (status >= 400 && status <= 599) {
                HttpError status_err = HttpError::status_error(status, resp.reason(), resp.url());
                if (retries >= max_retries || took > retry_timeout || status < 500) {
                    if (status < 500) {
                        // The status's error with its whole body; or, when
                        // the body broke off after the head (a reset of any
                        // code, a GOAWAY, the connection closed or reset),
                        // with what came of it and what ended it: the status
                        // came, so it names the error, and the request is not
                        // sent again. A body the server ended early on
                        // purpose (a reset with NO_ERROR after the reply)
                        // reads as what came (see detail::end_head).
                        std::string came;
                        auto body = co_await resp.bytes(&came);
                        std::optional<std::string> broke_off;
                        if (!body) broke_off = retry::broke_off_text(came.size(), body.error());
                        else came = std::move(*body);
                        std::optional<std::string> text;
                        if (!came.empty()) text = utf8_lossy(came);
                        co_return Err{RE(RE::Client{status, std::move(text), std::move(broke_off)})};
                    }
                    RE failed(RE::Request{retries, max_retries, took, retry_timeout, std::move(status_err)});
                    if (request.keep_error_body) {
                        std::optional<std::string> broke_off;
                        failed.keep_reply_body(co_await error_body(resp, broke_off));
                        failed.note_broke_off(std::move(broke_off));
                    }
                    co_return Err{std::move(failed)};
                }
                Duration delay = backoff.next();
                ++retries;
                retry::emit(log_text("Encountered server error, backing off for ", delay, retries, max_retries,
                                     status_err.to_string()));
                resume_at(resp.hop());
                { Response released = std::move(resp); }
                co_await sleep_for(delay);
                continue;
            }
            if (status == 304) co_return Err{RE(RE::Client{status, std::nullopt})};
            if (status >= 300 && status <= 399) {
                if (!resp.header("location")) co_return Err{RE(RE::BareRedirect{})};
                co_return Err{RE(RE::Client{status, std::nullopt})};
            }
            co_return Err{RE(RE::Client{status, std::nullopt})};
        }
        error::Error e = std::move(r).error();
        const HttpError* he = e.http_error();
        if (!he) co_return Err{RE(RE::Transport{std::make_shared<error::Error>(std::move(e))})};
        count_sends(he->sends());
        // A resource the system refused: nothing was sent, and trying again
        // at once would only wait out the backoff for the same refusal.
        if (auto* refused = dynamic_cast<const SystemError*>(he->cause().get())) {
            co_return Err{RE(RE::Transport{std::make_shared<SystemError>(*refused)})};
        }
        if (retries >= max_retries || took > retry_timeout || !retry::is_retryable(*he, idempotent)) {
            co_return Err{RE(RE::Request{retries, max_retries, took, retry_timeout, *he})};
        }
        Duration delay = backoff.next();
        ++retries;
        retry::emit(log_text("Encountered transport error backing off for ", delay, retries, max_retries,
                             he->to_string()));
        resume_at(he->hop().get());
        co_await sleep_for(delay);
    }
}

Result<RetryableRequest, HttpError> RetryExt::retryable(RequestBuilder builder, const RetryConfig& config,
                                                        std::shared_ptr<const HttpService> service) {
    auto built = std::move(builder).build();
    if (!built) return Err{std::move(built).error()};
    return RetryableRequest{std::move(built).value(), config.retry_timeout, std::move(service), config.max_retries,
                            Backoff(config.backoff)};
}

asio::awaitable<Result<Response, retry::Error>> RetryExt::send_retry(RequestBuilder builder, RetryConfig config,
                                                                      std::shared_ptr<const HttpService> service) {
    auto rr = retryable(std::move(builder), config, std::move(service));
    if (!rr) {
        co_return Err{retry::Error(retry::Error::Request{0, config.max_retries, Duration(0), config.retry_timeout,
                                                         std::move(rr).error()})};
    }
    co_return co_await std::move(rr.value()).send();
}

}  // namespace dezudad_http
