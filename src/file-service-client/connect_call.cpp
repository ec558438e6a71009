#include "file-service-client/connect_call.hpp"

#include <algorithm>

namespace dezudad_file_service_client::rpc {
namespace {

using dezudad_http::Frame;
using dezudad_http::Headers;
using dezudad_http::connect::ConnectRequest;

class ResponseBody final : public ReplyBody {
public:
    explicit ResponseBody(dezudad_http::Response r) : r_(std::move(r)) {}
    const Headers& headers() const override { return r_.headers(); }
    asio::awaitable<dezudad_http::Result<Frame, dezudad_http::HttpError>> frame() override { return r_.frame(); }
    asio::awaitable<dezudad_http::Result<bool, dezudad_http::HttpError>> read_into(dezudad_http::BodySink& sink) override {
        return r_.read_into(sink);
    }

private:
    dezudad_http::Response r_;
};

constexpr std::string_view kMissingEndStream = "Connect streaming response ended without END_STREAM envelope";

RpcError make_error(Code code, std::string_view prefix, std::string_view text) {
    std::string m(prefix);
    m += text;
    return RpcError(code, std::move(m));
}

// The whole body, refused as soon as a piece would take it past `limit`.
asio::awaitable<Result<std::string>> collect(ReplyBody& reply, std::size_t limit) {
    std::string body;
    for (;;) {
        auto f = co_await reply.frame();
        if (!f) co_return Err{make_error(Code::Internal, "failed to read response body: ", f.error().to_string())};
        switch (f->kind) {
            case Frame::Kind::Data:
                if (f->data.size() > limit - body.size()) {
                    co_return Err{make_error(Code::ResourceExhausted, "response body size exceeds limit ",
                                        std::to_string(limit))};
                }
                if (body.empty()) body = std::move(f->data);
                else body += f->data;
                break;
            case Frame::Kind::Trailers: break;
            case Frame::Kind::End: co_return body;
        }
    }
}

// Headers named "trailer-<name>" are trailers (a rest that is no header
// name is dropped); the others are response headers.
void split_headers(const Headers& all, Headers& headers, Headers& trailers) {
    constexpr std::string_view kPrefix = "trailer-";
    for (const auto& h : all) {
        if (!std::string_view(h.name).starts_with(kPrefix)) {
            headers.push_back(h);
        } else if (std::string_view rest = std::string_view(h.name).substr(kPrefix.size());
                   dezudad_http::valid_header_name(rest)) {
            trailers.push_back({std::string(rest), h.value, h.sensitive});
        }
    }
}

ConnectRequest request(std::string uri, std::string_view content_type) {
    ConnectRequest req;
    req.uri = std::move(uri);
    req.headers.push_back({"content-type", std::string(content_type), false});
    req.headers.push_back({"connect-protocol-version", "1", false});
    return req;
}

std::unique_ptr<dezudad_http::connect::BodyStream> one_chunk(std::string bytes) {
    std::vector<std::string> chunks;
    chunks.push_back(std::move(bytes));
    return std::make_unique<dezudad_http::connect::ChunkStream>(std::move(chunks));
}

}  // namespace

asio::awaitable<dezudad_http::Result<bool, dezudad_http::HttpError>> ReplyBody::read_into(dezudad_http::BodySink& sink) {
    for (;;) {
        if (!left_.empty()) {
            std::size_t taken = left_.size();
            bool more = sink.take(left_, taken);
            left_.erase(0, std::min(taken, left_.size()));
            if (!more) co_return false;
        }
        auto f = co_await frame();
        if (!f) co_return dezudad_http::Err{std::move(f).error()};
        if (f->kind == Frame::Kind::End) co_return true;
        if (f->kind == Frame::Kind::Data) left_ = std::move(f->data);
    }
}

std::unique_ptr<ReplyBody> reply_body(dezudad_http::Response response) {
    return std::make_unique<ResponseBody>(std::move(response));
}

Result<std::string> method_uri(const RpcClientSettings& settings, std::string_view method) {
    std::string text = settings.base.text();
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += '/';
    text += kService;
    text += '/';
    text += method;
    auto parsed = uri::parse(text);
    if (!parsed) return Err{make_error(Code::Internal, "invalid URI: ", uri::error_text(parsed.error()))};
    return parsed->text();
}

asio::awaitable<Result<UnaryReply>> read_unary_reply(std::unique_ptr<ReplyBody> reply) {
    const Headers& headers = reply->headers();
    if (const std::string* type = dezudad_http::find_header(headers, "content-type")) {
        std::string_view text = is_header_text(*type) ? std::string_view(*type) : std::string_view();
        if (!text.starts_with("application/proto")) {
            co_return Err{make_error(text.starts_with("application/json") ? Code::Internal : Code::Unknown,
                                "unexpected content-type: ", text)};
        }
    }
    const std::string* encoding = dezudad_http::find_header(headers, "content-encoding");
    if (encoding && !is_header_text(*encoding)) encoding = nullptr;
    auto body = co_await collect(*reply, kMessageLimit);
    if (!body) co_return Err{std::move(body).error()};
    if (encoding && *encoding != "identity") {
        co_return Err{make_error(Code::Internal, "unsupported compression encoding: ", *encoding)};
    }
    UnaryReply out;
    split_headers(headers, out.headers, out.trailers);
    out.message = std::move(body).value();
    co_return out;
}

asio::awaitable<Result<UnaryReply>> read_client_stream_reply(std::unique_ptr<ReplyBody> reply) {
    const std::optional<std::string> encoding = reply_encoding(reply->headers());
    auto collected = co_await collect(*reply, kReplyBufferCap);
    if (!collected) co_return Err{std::move(collected).error()};
    std::string body = std::move(collected).value();
    UnaryReply out;
    // Read whole, the body's envelopes are handed out in place: the message
    // is kept as its place in the body.
    EnvelopeReader reader;
    std::string_view in = body;
    std::optional<std::size_t> message_at;
    std::size_t message_size = 0;
    bool ended = false;
    for (;;) {
        auto next = reader.next(in);
        if (!next) co_return Err{std::move(next).error()};
        if (!*next) break;  // the bytes are used up (a partial envelope is dropped)
        const Envelope e = **next;
        if (e.flags & kFlagEndStream) {
            if (auto c = check_compression(e, encoding, "received compressed END_STREAM without encoding header")) {
                co_return Err{std::move(*c)};
            }
            auto end = parse_end_stream(e.payload);
            if (!end) co_return Err{std::move(end).error()};
            if (end->error) {
                RpcError err = std::move(*end->error);
                err.set_headers(reply->headers());
                err.set_trailers(std::move(end->trailers));
                co_return Err{std::move(err)};
            }
            out.trailers = std::move(end->trailers);
            ended = true;  // what follows END_STREAM is ignored
            break;
        }
        if (message_at) {
            co_return Err{RpcError(Code::Unimplemented, "client streaming response contains multiple data messages")};
        }
        if (auto c = check_compression(e, encoding, "received compressed message without encoding header")) {
            co_return Err{std::move(*c)};
        }
        message_size = e.payload.size();
        message_at = body.size() - in.size() - message_size;
    }
    if (!message_at) co_return Err{RpcError(Code::Unimplemented, "client streaming response contains no data messages")};
    if (!ended) co_return Err{RpcError(Code::Internal, std::string(kMissingEndStream))};
    body.erase(0, *message_at);
    body.resize(message_size);
    out.message = std::move(body);
    out.headers = reply->headers();
    co_return out;
}

ReplyStream::ReplyStream(std::unique_ptr<ReplyBody> reply)
    : reply_(std::move(reply)), encoding_(reply_encoding(reply_->headers())) {}

Err<RpcError> ReplyStream::fail(RpcError e) {
    reply_.reset();
    frame_ = std::string();
    return Err{std::move(e)};
}

asio::awaitable<Result<std::optional<std::string_view>>> ReplyStream::next() {
    while (reply_) {
        std::string_view in(frame_);
        in.remove_prefix(pos_);
        auto got = reader_.next(in);
        pos_ = frame_.size() - in.size();
        if (!got) co_return fail(std::move(got).error());
        if (*got) {
            const Envelope e = **got;
            if (auto c = check_compression(e, encoding_, "received compressed message without content-encoding header")) {
                co_return fail(std::move(*c));
            }
            if (!(e.flags & kFlagEndStream)) co_return std::optional<std::string_view>(e.payload);
            auto end = parse_end_stream(e.payload);
            if (!end) co_return fail(std::move(end).error());
            if (end->error) {
                RpcError err = std::move(*end->error);
                err.set_headers(reply_->headers());
                err.set_trailers(std::move(end->trailers));
                co_return fail(std::move(err));
            }
            reply_.reset();  // ended: whatever follows is dropped unread
            frame_ = std::string();
            break;
        }
        // The piece is used up: the next one.
        auto f = co_await reply_->frame();
        if (!f) co_return fail(make_error(Code::Internal, "error reading response body: ", f.error().to_string()));
        switch (f->kind) {
            case Frame::Kind::Data:
                frame_ = std::move(f->data);
                pos_ = 0;
                break;
            case Frame::Kind::Trailers: break;
            case Frame::Kind::End: co_return fail(RpcError(Code::Internal, std::string(kMissingEndStream)));
        }
    }
    co_return std::optional<std::string_view>();
}

asio::awaitable<Result<UnaryReply>> unary_call(const ConnectTransport& transport, const RpcClientSettings& settings,
                                               std::string_view method, std::string payload) {
    auto uri = method_uri(settings, method);
    if (!uri) co_return Err{std::move(uri).error()};
    ConnectRequest req = request(std::move(uri).value(), "application/proto");
    req.body = one_chunk(std::move(payload));
    auto sent = co_await transport.send(std::move(req));
    if (!sent) co_return Err{from_transport(sent.error())};
    co_return co_await read_unary_reply(reply_body(std::move(sent).value()));
}

asio::awaitable<Result<std::unique_ptr<ReplyBody>>> open_server_stream(const ConnectTransport& transport,
                                                                       const RpcClientSettings& settings,
                                                                       std::string_view method, std::string payload) {
    auto uri = method_uri(settings, method);
    if (!uri) co_return Err{std::move(uri).error()};
    if (auto e = check_envelope_length(payload.size())) co_return Err{std::move(*e)};
    ConnectRequest req = request(std::move(uri).value(), "application/connect+proto");
    req.body = one_chunk(envelope(payload));
    req.reply_buffer = kStreamReplyBuffer;
    payload = std::string();
    auto sent = co_await transport.send(std::move(req));
    if (!sent) co_return Err{from_transport(sent.error())};
    co_return reply_body(std::move(sent).value());
}

asio::awaitable<Result<ReplyStream>> server_stream_call(const ConnectTransport& transport,
                                                        const RpcClientSettings& settings, std::string_view method,
                                                        std::string payload) {
    auto reply = co_await open_server_stream(transport, settings, method, std::move(payload));
    if (!reply) co_return Err{std::move(reply).error()};
    co_return ReplyStream(std::move(reply).value());
}

asio::awaitable<Result<UnaryReply>> client_stream_call(const ConnectTransport& transport,
                                                       const RpcClientSettings& settings, std::string_view method,
                                                       std::vector<Payload> messages) {
    auto uri = method_uri(settings, method);
    if (!uri) co_return Err{std::move(uri).error()};
    // The caller's bytes are lent to the transport for this call only: when
    // it ends, however it ends, no transfer reads them any more.
    struct EndLoans {
        std::vector<std::shared_ptr<dezudad_http::Loan>> loans;
        ~EndLoans() {
            for (auto& l : loans) l->end();
        }
    } lent;
    for (const Payload& m : messages) {
        if (auto e = check_envelope_length(m.size())) co_return Err{std::move(*e)};
        if (m.loan()) lent.loans.push_back(m.loan());
    }
    ConnectRequest req = request(std::move(uri).value(), "application/connect+proto");
    req.body = std::make_unique<EnvelopeBody>(std::move(messages));
    auto sent = co_await transport.send(std::move(req));
    if (!sent) co_return Err{from_transport(sent.error())};
    co_return co_await read_client_stream_reply(reply_body(std::move(sent).value()));
}

}  // namespace dezudad_file_service_client::rpc
