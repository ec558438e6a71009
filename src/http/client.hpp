// The pooled HTTP client: libcurl's multi interface driven by the Asio
// runtime. One client owns one connection pool; every handle to it shares
// that pool. Proxies and the certificate store are read from the
// environment once, when the client is created.
#pragma once

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/result.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dezudad_http {

namespace detail {
struct Pool;
struct Transfer;
class TrustStore;
}  // namespace detail

// What the client read from the environment when it was created.
struct ClientSettings {
    std::string http_proxy;   // "" = none
    std::string https_proxy;  // "" = none
    std::string no_proxy;
    std::optional<std::string> ca_dir;
    // The certificates trusted: the built-in roots plus the system's (or
    // SSL_CERT_FILE's) and SSL_CERT_DIR's. One immutable store, shared by
    // every client made while that material is the same. None: no server
    // is trusted.
    std::shared_ptr<const detail::TrustStore> trust;

    // Reads HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY (upper case first),
    // REQUEST_METHOD, SSL_CERT_FILE and SSL_CERT_DIR (and looks at the file
    // and directory they name: a store already made from them is reused).
    static ClientSettings from_environment();
};

// One piece of a reply body.
struct Frame {
    enum class Kind { Data, Trailers, End };
    Kind kind = Kind::End;
    std::string data;
    Headers trailers;
};

namespace detail {
// Pieces of a reply body not yet handed out, in order: a vector and the index
// of the first piece. Unlike a deque, moving one allocates nothing (a reply
// is moved many times on its way up the layers above).
class ChunkQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    std::string& front() { return items_[head_]; }
    void pop_front() {
        items_[head_] = std::string();
        if (++head_ == items_.size()) clear();
    }
    template <class... A>
    void emplace_back(A&&... a) { items_.emplace_back(std::forward<A>(a)...); }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    std::vector<std::string>::iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    std::vector<std::string>::iterator end() { return items_.end(); }
    std::vector<std::string>::const_iterator begin() const {
        return items_.begin() + static_cast<std::ptrdiff_t>(head_);
    }
    std::vector<std::string>::const_iterator end() const { return items_.end(); }

    ChunkQueue() = default;
    ChunkQueue(ChunkQueue&& o) noexcept : items_(std::move(o.items_)), head_(o.head_) { o.clear(); }
    ChunkQueue& operator=(ChunkQueue&& o) noexcept {
        items_ = std::move(o.items_);
        head_ = o.head_;
        o.clear();
        return *this;
    }

private:
    std::vector<std::string> items_;
    std::size_t head_ = 0;
};
}  // namespace detail

// Takes a reply body's bytes as they arrive, straight from the transport's
// receive buffer (see Response::read_into).
class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next bytes of the body. True to go on (all of `data` taken);
    // false to stop now, with `taken` (given as data.size()) set to how many
    // it took: the rest stays with the reply for its next read. Called with
    // the reply's lock held, on whichever thread reads the reply: it must be
    // quick, and must neither block nor touch the Response.
    virtual bool take(std::string_view data, std::size_t& taken) = 0;
};

// A reply whose headers have arrived. Its body is read on demand with
// `bytes` or `frame`; a reply released unread is abandoned. Its state lives
// with its transfer, so moving a reply (as the layers above do, many times)
// moves one pointer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    uint16_t status() const { return status_; }
    // The server's reason phrase (empty for HTTP/2).
    const std::string& reason() const;
    // "HTTP/1.1" or "HTTP/2".
    const std::string& version() const;
    const Headers& headers() const;
    const std::string* header(std::string_view name) const { return find_header(headers(), name); }
    // The URL that gave this reply (after redirects).
    const std::string& url() const;
    // How many times the exchange put the request on the wire (curl's own
    // resends before the answer included).
    std::uint32_t sends() const { return sends_; }
    // The request of the redirect's hop that gave this reply (nullptr: the
    // request as the caller made it): what a retry of this reply sends.
    const Request* hop() const;

    // Reads the whole body. When the read fails, `came` (when given) holds
    // what came of the body before it broke off.
    asio::awaitable<Result<std::string, HttpError>> bytes(std::string* came = nullptr);
    // The whole body when all of it has arrived already (what `bytes` would
    // give, without waiting); nothing otherwise.
    std::optional<Result<std::string, HttpError>> bytes_now(std::string* came = nullptr);
    // The next piece of the body: data, then the trailers if any, then End.
    asio::awaitable<Result<Frame, HttpError>> frame();
    // Hands the body to `sink` as it arrives (what earlier reads left
    // first), without a copy of its own, until the sink stops (false) or
    // the body ends (true); or the body's read failure. The sink must stay
    // alive until this completes. Trailers are not handed over.
    asio::awaitable<Result<bool, HttpError>> read_into(BodySink& sink);

private:
    friend class HttpClient;
    explicit Response(std::shared_ptr<detail::Transfer> t);
    asio::awaitable<void> fill();

    std::shared_ptr<detail::Transfer> t_;
    uint16_t status_ = 0;
    std::uint32_t sends_ = 1;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // A new client with its own pool, configured from the environment.
    static std::shared_ptr<const HttpClient> create();
    static std::shared_ptr<const HttpClient> create(ClientSettings settings);
    ~HttpClient();

    // Starts a request on this client (no I/O).
    RequestBuilder request(std::string_view method, std::string_view url) const;
    // Sends one request, following redirects, and completes when the final
    // reply's headers have arrived. The request outlives the awaitable.
    asio::awaitable<Result<Response, HttpError>> execute(const Request& request) const;

    const ClientSettings& settings() const { return settings_; }
    void debug(DebugWriter& w) const;

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

private:
    struct Private {};

public:
    HttpClient(Private, ClientSettings settings);

private:
    // Sets up one exchange and starts it on the calling thread (no redirects).
    Result<std::shared_ptr<detail::Transfer>, HttpError> start(const Request& request,
                                                               const asio::any_io_executor& ex) const;

    ClientSettings settings_;
    std::shared_ptr<detail::Pool> pool_;
    std::optional<std::string> init_error_;
};

}  // namespace dezudad_http
