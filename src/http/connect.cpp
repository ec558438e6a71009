#include "http/connect.hpp"

namespace dezudad_http::connect {

asio::awaitable<Result<std::optional<std::string>, ErrorPtr>> ChunkStream::next() {
    if (i_ < chunks_.size()) co_return std::optional<std::string>(std::move(chunks_[i_++]));
    if (error_) co_return Err{error_};
    co_return std::optional<std::string>();
}

const error::Error* CloudTransportError::http_error() const {
    return kind_ == Kind::Http ? static_cast<const error::Error*>(held_.get()) : nullptr;
}

const retry::Error* CloudTransportError::retry_error() const {
    const error::Error* e = http_error();
    return e ? dynamic_cast<const retry::Error*>(e->held().get()) : nullptr;
}

std::optional<uint16_t> CloudTransportError::reply_status() const {
    const retry::Error* r = retry_error();
    return r ? r->status() : std::nullopt;
}

const std::optional<std::string>* CloudTransportError::reply_body() const {
    const retry::Error* r = retry_error();
    const auto* c = r ? r->client() : nullptr;
    return c ? &c->body : nullptr;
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
    if (kind_ == Kind::Http) return held_ ? held_->source() : nullptr;
    return held_.get();
}

namespace {

asio::awaitable<Result<Response, CloudTransportError>> exchange(CloudClient client, ConnectRequest req) {
    // Collect the whole body first; nothing is sent if it fails. The first
    // chunk becomes the body itself (a body given as one chunk, such as an
    // upload's, is never copied here); later ones are appended to it.
    auto body = std::make_shared<std::string>();
    if (req.body) {
        for (;;) {
            auto chunk = co_await req.body->next();
            if (!chunk) co_return Err{CloudTransportError::body(std::move(chunk).error())};
            if (!chunk.value()) break;
            if (body->empty()) *body = std::move(*chunk.value());
            else body->append(*chunk.value());
        }
        req.body.reset();
    }
    // The URI must be an absolute URL.
    size_t colon = req.uri.find(':');
    bool absolute = colon != std::string::npos && colon > 0 && req.uri.compare(colon, 3, "://") == 0;
    if (!absolute) co_return Err{CloudTransportError::build(HttpError::builder("relative URL without a base"))};
    RequestBuilder b = client.client->request(req.method, req.uri);
    for (const Header& h : req.headers) b.header(h.name, h.value, h.sensitive);
    b.body(std::shared_ptr<const std::string>(std::move(body)));
    auto r = co_await client.sign_and_send(std::move(b));
    if (!r) co_return Err{CloudTransportError::http(std::move(r).error())};
    co_return std::move(r).value();
}

}  // namespace

asio::awaitable<Result<Response, CloudTransportError>> CloudTransport::send(ConnectRequest request) const {
    return exchange(client, std::move(request));
}

}  // namespace dezudad_http::connect
