// HttpClient: a request started on the caller's thread, its head awaited
// (the caller reading its own reply socket meanwhile), redirects followed.
#include "http/pool_detail.hpp"

#include "common/url/url.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <cctype>
#include <cerrno>

namespace dezudad_http {

HttpClient::HttpClient(Private, ClientSettings settings) : settings_(std::move(settings)) {
    auto pool = std::make_shared<detail::Pool>(settings_);
    if (pool->init()) {
        pool_ = std::move(pool);
    } else {
        init_error_ = "the HTTP client's connection pool could not be created";
    }
}

HttpClient::~HttpClient() = default;

std::shared_ptr<const HttpClient> HttpClient::create() { return create(ClientSettings::from_environment()); }

std::shared_ptr<const HttpClient> HttpClient::create(ClientSettings settings) {
    return std::make_shared<HttpClient>(Private{}, std::move(settings));
}

RequestBuilder HttpClient::request(std::string_view method, std::string_view url) const {
    return RequestBuilder(shared_from_this(), method, url);
}

void HttpClient::debug(DebugWriter& w) const {
    w.begin_struct("HttpClient");
    w.field("http_proxy");
    w.str(settings_.http_proxy);
    w.field("https_proxy");
    w.str(settings_.https_proxy);
    w.field("no_proxy");
    w.str(settings_.no_proxy);
    w.end_struct();
}

Result<std::shared_ptr<detail::Transfer>, HttpError> HttpClient::start(const Request& request,
                                                                      const asio::any_io_executor& ex) const {
    // Everything below calls curl (the shard's multi handle made, an easy
    // handle made and set up, the transfer added), so it all runs inside one
    // section: a fork waits until this thread has left curl. (curl_easy_init,
    // which curl_multi_init calls too, takes a process-wide spin lock: a
    // child forked while this thread held it would spin on it for good.)
    // Once OpenSSL's exit clean-up has begun, or in a child forked while a
    // thread of its parent was held inside libcurl or OpenSSL, a call is
    // refused before it reaches curl (see common/sync/fork_gate.hpp).
    common::sync::ForkGate::Section gate;
    if (!gate.usable()) {
        if (common::sync::ForkGate::forked_past_a_section()) {
            return Err{HttpError(HttpErrorKind::Request, request.url,
                                 std::make_shared<SystemError>(
                                     "libcurl and OpenSSL are closed to this process: it was forked while a "
                                     "thread of its parent was held inside them",
                                     ENOTRECOVERABLE))};
        }
        return Err{HttpError(HttpErrorKind::Request, request.url,
                             std::make_shared<SystemError>(detail::kExitRefusal, detail::kExitRefusalCode))};
    }
    if (!pool_) return Err{HttpError::builder(init_error_.value_or("no connection pool"), request.url)};
    if (!pool_->bind(ex)) {
        return Err{HttpError::builder("the HTTP client's connection pool could not be created", request.url)};
    }
    detail::Shard* shard = pool_->shard();
    if (!shard) {
        // A resource the system refused (libcurl 8.23's multi handle needs
        // descriptors of its own) is named, as a refused socket is.
        int err = errno;
        if (detail::for_want_of_resources(err)) {
            return Err{HttpError(HttpErrorKind::Request, request.url,
                                 std::make_shared<SystemError>("could not create the connection pool", err))};
        }
        return Err{HttpError::builder("the HTTP client's connection pool could not be created", request.url)};
    }
    auto t = std::make_shared<detail::Transfer>();
    t->pool = pool_;
    t->shard = shard;
    t->url = request.url;
    t->body = request.body;
    bool https = request.url.size() >= 6 && (request.url[4] == 's' || request.url[4] == 'S');
    t->slot = t->shard->take_easy(*pool_, https);
    t->easy = t->slot ? t->slot->handle : nullptr;
    if (!t->easy || !detail::prepare(*t, request)) {
        return Err{HttpError::builder("the HTTP client refused the request", request.url)};
    }
    // A blocking caller reads the reply itself (see ReplyPoll).
    t->waker = common::runtime::current_waker();
    t->caller_reads = t->waker != nullptr;
    {
        // Start it here and now: curl connects (or takes a pooled
        // connection) and sends on this thread.
        std::lock_guard<detail::GatedMutex> lock(shard->mu);
        shard->starting = true;
        shard->add(t);
        shard->starting = false;
        if (!t->done) shard->on_timeout();
    }
    return t;
}

namespace {

bool is_followed_redirect(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect target, resolved against the URL that gave the redirect.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    auto b = common::url::Url::parse(base);
    if (!b) return std::nullopt;
    auto next = common::url::Url::parse(location, b.value());
    if (!next) return std::nullopt;
    return next.value().href();
}

// scheme://host:port of an absolute URL, lower-cased.
std::string origin_of(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return url;
    size_t end = url.find_first_of("/?#", start + 3);
    std::string o = url.substr(0, end);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

}  // namespace

asio::awaitable<Result<Response, HttpError>> HttpClient::execute(const Request& original) const {
    unsigned followed = original.redirects;
    // The request as sent now: the caller's, or after a redirect a copy of
    // it rewritten for the next hop.
    std::optional<Request> redirected;
    const Request* sending = &original;
    // The requests curl sent again on its own for the hops answered so far:
    // they count against the retries as the last hop's own do, so each hop
    // may send only what the earlier ones left of the allowance. (The call's
    // one free resend counts in no hop's sends; every hop's request shares
    // it, see Request::free_resend.)
    std::uint32_t resent = 0;
    // A failure, or a reply, of a redirect's hop names that hop: a retry
    // sends it again, never the hops before it, which were answered.
    auto failed = [&](HttpError e) {
        e.with_sends(e.sends() + resent);
        if (redirected) e.with_hop(std::make_shared<const Request>(*redirected));
        return e;
    };
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // One exchange: started here, then its reply's head awaited.
        auto started = start(*sending, ex);
        if (!started) co_return Err{failed(std::move(started).error())};
        std::shared_ptr<detail::Transfer> t = std::move(started).value();
        detail::Shard* shard = t->shard;
        detail::ReplyPoll poll;
        co_await detail::wait_on([&](auto handler) {
            // A cancelled operation stops the transfer if its reply has not begun.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<detail::Transfer> wt = t;
                slot.assign([wt, shard](asio::cancellation_type) {
                    if (auto tt = wt.lock()) {
                        std::lock_guard<detail::GatedMutex> lock(shard->mu);
                        shard->cancel(tt);
                    }
                });
            }
            {
                std::lock_guard<detail::GatedMutex> lock(shard->mu);
                t->head_waiter = detail::make_waiter(std::move(handler));
                if (t->head_done || t->done) {
                    detail::fire(t->head_waiter);
                } else {
                    poll.aim(shard, *t);
                }
            }
            poll.install();
        });
        common::runtime::clear_wait_hook(&poll);
        {
            std::lock_guard<detail::GatedMutex> lock(shard->mu);
            poll.release_locked();
            // What the caller does not wait for (the rest of the body, a drain)
            // is the worker's again.
            t->caller_reads = false;
            shard->unclaim(*t);
        }
        if (t->cancelled) throw asio::system_error(asio::error::operation_aborted);
        if (!t->head_done) {
            if (t->done) co_return Err{failed(detail::transfer_error(*t))};
            co_return Err{failed(HttpError(HttpErrorKind::Request, sending->url,
                                           std::make_shared<MessageError>("the transfer ended without a reply")))};
        }
        if (redirected) t->hop = std::make_shared<const Request>(*redirected);
        // The head no longer changes: its version in the reply's spelling.
        std::string& v = t->version;
        if (v == "HTTP/2.0") v = "HTTP/2";
        else if (v.empty()) v = "HTTP/1.1";
        Result<Response, HttpError> r = Response(std::move(t));
        Response& resp = r.value();
        std::uint32_t hop_resent = resp.sends_ - 1;
        resp.sends_ += resent;
        const std::string* location = resp.header("location");
        if (!is_followed_redirect(resp.status()) || !location) co_return r;
        if (followed >= 10) {
            co_return Err{HttpError(HttpErrorKind::Redirect, sending->url,
                                    std::make_shared<MessageError>("too many redirects"))};
        }
        auto next = resolve(sending->url, *location);
        if (!next) co_return r;
        {
            size_t c = next->find(':');
            std::string sch = c == std::string::npos ? "" : next->substr(0, c);
            for (char& ch : sch) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (sch != "http" && sch != "https") {
                co_return Err{HttpError(HttpErrorKind::Redirect, sending->url,
                                        std::make_shared<MessageError>("URL scheme is not allowed"))};
            }
        }
        uint16_t status = resp.status();
        if (!redirected) redirected = original;
        Request& request = *redirected;
        sending = &request;
        // 303, and 301/302 after a POST, continue as a GET without a body.
        if ((status == 303 && request.method != "HEAD") ||
            ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const Header& h) {
                return h.name == "content-type" || h.name == "content-length" || h.name == "content-encoding" ||
                       h.name == "transfer-encoding";
            });
        }
        if (origin_of(*next) != origin_of(request.url)) {
            std::erase_if(request.headers, [](const Header& h) {
                return h.name == "authorization" || h.name == "cookie" || h.name == "proxy-authorization" ||
                       h.name == "www-authenticate";
            });
        }
        request.url = std::move(*next);
        request.redirects = ++followed;
        resent += hop_resent;
        request.wire_allowance = original.wire_allowance > resent ? original.wire_allowance - resent : 1;
    }
}

}  // namespace dezudad_http
