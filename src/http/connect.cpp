/*
 * Carries one RPC exchange over a CloudClient and wraps whatever goes wrong in a
 * CloudTransportError. The exchange drains the request's body stream, checks the URI, builds the
 * request and sends it signed, in that order, so a failing body is reported ahead of a bad URI.
 * The kind stored in the error tells which step failed, and the accessors rely on it to find the
 * retry loop's error, and with it the server's reply, among the nested errors.
 */
#include "http/connect.hpp"

namespace dezudad_http::connect {

asio::awaitable<Result<std::optional<std::string>, ErrorPtr>> ChunkStream::next() {
    // The error, if set, comes only after the last chunk. i_ then stays at the end, so further
    // calls repeat the same error or end.
    if (i_ < chunks_.size()) co_return std::optional<std::string>(std::move(chunks_[i_++]));
    if (error_) co_return Err{error_};
    co_return std::optional<std::string>();
}

asio::awaitable<Result<bool, ErrorPtr>> BodyStream::next_into(Body& body) {
    auto chunk = co_await next();
    if (!chunk) co_return Err{std::move(chunk).error()};
    // Only std::nullopt ends the stream; an empty chunk still counts as one and returns true.
    if (!chunk.value()) co_return false;
    body.append(std::move(*chunk.value()));
    co_return true;
}

const error::Error* CloudTransportError::http_error() const {
    // The unchecked cast holds because the constructor is private and http() is the one factory
    // for Kind::Http, always storing an error::Error.
    return kind_ == Kind::Http ? static_cast<const error::Error*>(held_.get()) : nullptr;
}

const retry::Error* CloudTransportError::retry_error() const {
    const error::Error* e = http_error();
    // A transport error may hold something other than a retry error, so this cast is checked;
    // nullptr then makes reply_status and reply_body report nothing.
    return e ? dynamic_cast<const retry::Error*>(e->held().get()) : nullptr;
}

std::optional<uint16_t> CloudTransportError::reply_status() const {
    const retry::Error* r = retry_error();
    return r ? r->status() : std::nullopt;
}

const std::optional<std::string>* CloudTransportError::reply_body() const {
    const retry::Error* r = retry_error();
    return r ? r->reply_body() : nullptr;
}

void CloudTransportError::display(std::string& out) const {
    switch (kind_) {
        case Kind::Body: out += "failed to read request body: "; break;
        case Kind::Build: out += "failed to build request: "; break;
        case Kind::Http: break;
    }
    if (held_) held_->display(out);
}

void CloudTransportError::debug(DebugWriter& w) const {
    w.begin_tuple(kind_ == Kind::Body ? "Body" : kind_ == Kind::Build ? "Build" : "Http");
    if (held_) held_->debug(w); else w.unit("None");
    w.end_tuple();
}

const DynError* CloudTransportError::source() const {
    // display already prints the held error's text for Http, so starting the chain below it keeps
    // that text from appearing twice.
    if (kind_ == Kind::Http) return held_ ? held_->source() : nullptr;
    return held_.get();
}

namespace {

asio::awaitable<Result<Response, CloudTransportError>> exchange(CloudClient client, ConnectRequest req) {
    // Gather the whole body first; nothing is sent if it fails. Its chunks
    // become the pieces of the request's body as they are (borrowed bytes
    // stay borrowed): nothing is joined or copied here.
    auto body = std::make_shared<Body>();
    if (req.body) {
        for (;;) {
            auto more = co_await req.body->next_into(*body);
            if (!more) co_return Err{CloudTransportError::body(std::move(more).error())};
            if (!more.value()) break;
        }
        // The drained stream is freed now instead of living until the reply arrives.
        req.body.reset();
    }
    // The URI must be an absolute URL.
    size_t colon = req.uri.find(':');
    bool absolute = colon != std::string::npos && colon > 0 && req.uri.compare(colon, 3, "://") == 0;
    if (!absolute) co_return Err{CloudTransportError::build(HttpError::builder("relative URL without a base"))};
    RequestBuilder b = client.client->request(req.method, req.uri);
    for (const Header& h : req.headers) b.header(h.name, h.value, h.sensitive);
    b.body(std::shared_ptr<const Body>(std::move(body)));
    if (req.reply_buffer) b.reply_buffer(req.reply_buffer);
    // A refused exchange keeps what the server said (its Connect error).
    b.keep_error_body();
    auto r = co_await client.sign_and_send(std::move(b));
    if (!r) co_return Err{CloudTransportError::http(std::move(r).error())};
    co_return std::move(r).value();
}

}  // namespace

asio::awaitable<Result<Response, CloudTransportError>> CloudTransport::send(ConnectRequest request) const {
    return exchange(client, std::move(request));
}

}  // namespace dezudad_http::connect
