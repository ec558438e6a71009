/*
 * Carries out Connect calls over an HTTP transport. A call function builds the method's URI and
 * request, sends it and passes the response on as a `ReplyBody`. A unary reply is one bare message
 * whose headers are judged first; a streamed reply is a run of enveloped messages closed by an
 * END_STREAM envelope, which `StreamReader` parses. The reader keeps its state between pieces, so
 * a body may be split at any byte, and it feeds a `MessageSink` that can pause it after a message.
 * `ReplyStream` uses that pause to hand out one message per `next`.
 */
#include "file-service-client/connect_call.hpp"

#include <algorithm>
#include <cstring>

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

// What a compressed envelope fails with when the reply names no encoding:
// in a server stream, and in a client stream's reply (a message, END_STREAM).
constexpr std::string_view kServerNoEncoding = "received compressed message without content-encoding header";
constexpr std::string_view kClientMessageNoEncoding = "received compressed message without encoding header";
constexpr std::string_view kClientEndNoEncoding = "received compressed END_STREAM without encoding header";

RpcError make_error(Code code, std::string_view prefix, std::string_view text) {
    std::string m(prefix);
    m += text;
    return RpcError(code, std::move(m));
}

// The whole body, refused as soon as a piece would take it past `limit`. A
// read that fails leaves what came before it in `*came`, when given.
asio::awaitable<Result<std::string>> collect(ReplyBody& reply, std::size_t limit, std::string* came = nullptr) {
    std::string body;
    for (;;) {
        auto f = co_await reply.frame();
        if (!f) {
            // Only a failed read hands back the partial body; a body over the limit leaves `*came`
            // untouched.
            if (came) *came = std::move(body);
            co_return Err{make_error(Code::Internal, "failed to read response body: ", f.error().to_string())};
        }
        switch (f->kind) {
            case Frame::Kind::Data:
                // `body.size()` never exceeds `limit`, so the subtraction cannot wrap. With a
                // limit of 10 and 8 bytes held, a piece of 2 fits and one of 3 is refused.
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
    // "trailer-foo" becomes the trailer "foo". The comparison is case-sensitive, so names must be
    // in lower case to match.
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

// Keeps a data message whole in `message`; with `stop_after`, stops after
// each one.
class Keep final : public MessageSink {
public:
    Keep(std::string& message, bool stop_after) : message_(message), stop_after_(stop_after) {}
    // Clearing keeps the buffer's capacity for the next message, and the reader has already held
    // `length` to the message limit.
    bool open(std::uint32_t length) override {
        message_.clear();
        message_.reserve(length);
        return true;
    }
    void piece(std::string_view bytes) override { message_ += bytes; }
    Result<bool> close() override { return !stop_after_; }

private:
    std::string& message_;
    bool stop_after_;
};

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

// Returns true at the end of the body and false when the sink stopped. Bytes the sink did not take
// stay in `left_` and are offered first on the next call.
asio::awaitable<dezudad_http::Result<bool, dezudad_http::HttpError>> ReplyBody::read_into(dezudad_http::BodySink& sink) {
    for (;;) {
        if (!left_.empty()) {
            std::size_t taken = left_.size();
            // A sink that returns true must have taken the whole piece, since the next data frame
            // replaces `left_`.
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

// Strips every slash at the end of the base before adding one, so "/api" and "/api//" lead to the
// same path. The joined text is parsed again, so text that is no URI fails here, before anything
// is sent.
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

// The content type is judged before the body is read. A missing one is accepted;
// "application/json" fails as internal and "text/html" as unknown, and a value that is not header
// text counts as empty, so it fails as unknown too.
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
    // Checked after the body, so a failed read or an oversized body is reported in preference to
    // the encoding.
    if (encoding && *encoding != "identity") {
        co_return Err{make_error(Code::Internal, "unsupported compression encoding: ", *encoding)};
    }
    UnaryReply out;
    split_headers(headers, out.headers, out.trailers);
    out.message = std::move(body).value();
    co_return out;
}

asio::awaitable<Result<UnaryReply>> read_client_stream_reply(std::unique_ptr<ReplyBody> reply) {
    std::string came;
    auto collected = co_await collect(*reply, kReplyBufferCap, &came);
    // Empty `came` means either that nothing arrived or that the body passed the cap; both leave
    // no reply to parse.
    if (!collected && came.empty()) co_return Err{std::move(collected).error()};
    UnaryReply out;
    Keep one(out.message, false);
    StreamReader reader(StreamKind::ClientReply, reply->headers());
    std::size_t taken = 0;
    reader.take(collected ? collected.value() : came, taken, one);  // a partial envelope at the end is dropped
    // A read that failed once END_STREAM had come whole failed after the
    // reply: the server answered before it read the upload, then reset the
    // stream or ended the connection while the upload was still being sent.
    // The reply stands, its error or its message.
    if (!collected && !reader.end_read()) co_return Err{std::move(collected).error()};
    // Judged after the read failure above, so a cut-off reply is reported as that failure and not
    // as a missing END_STREAM.
    if (auto e = reader.end_of_body(reply->headers())) co_return Err{std::move(*e)};
    out.headers = reply->headers();
    out.trailers = reader.take_trailers();
    co_return out;
}

StreamReader::StreamReader(StreamKind kind, const Headers& headers)
    : kind_(kind), encoding_(reply_encoding(headers)) {}

// Returns false so that a caller can record the error and stop in one statement.
bool StreamReader::fail(RpcError e) {
    error_ = std::move(e);
    return false;
}

// Parses as much of `data` as it can and returns true when it wants more. False means END_STREAM,
// an error or a pause by the sink, with `taken` counting the bytes used, so the caller can offer
// the rest again.
bool StreamReader::take(std::string_view data, std::size_t& taken, MessageSink& sink) {
    const char* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    auto stop = [&] {
        taken = i;
        return false;
    };
    if (ended_ || error_) return stop();
    while (i < n) {
        if (have_ < kEnvelopeHead) {
            const std::size_t k = std::min(kEnvelopeHead - have_, n - i);
            std::memcpy(head_ + have_, p + i, k);
            have_ += k;
            i += k;
            if (have_ < kEnvelopeHead) break;
            flags_ = head_[0];
            // The length is big-endian: 00 00 01 2C is 300.
            length_ = (std::uint32_t{head_[1]} << 24) | (std::uint32_t{head_[2]} << 16) |
                      (std::uint32_t{head_[3]} << 8) | head_[4];
            // Checked before the sink or `end_` reserves room for the declared length.
            if (length_ > kMessageLimit) {
                fail(RpcError(Code::ResourceExhausted, "message size " + std::to_string(length_) + " exceeds limit " +
                                                           std::to_string(kMessageLimit)));
                return stop();
            }
            got_ = 0;
            opened_ = false;
            end_.clear();
            if (flags_ & kFlagEndStream) end_.reserve(length_);
        }
        if (!(flags_ & kFlagEndStream) && !opened_) {
            // A sink that refuses leaves the head parsed and `opened_` false, so the next `take`
            // offers the same message again.
            if (!sink.open(length_)) return stop();
            opened_ = true;
        }
        // Stops at the envelope's end: with 250 of 300 bytes held and 80 at hand, it takes 50 and
        // leaves 30 for the next head. A zero-length message takes nothing and completes below in
        // the same pass.
        const std::size_t k = std::min<std::size_t>(length_ - got_, n - i);
        if (k > 0) {
            if (flags_ & kFlagEndStream) end_.append(p + i, k);
            else sink.piece(std::string_view(p + i, k));
            got_ += static_cast<std::uint32_t>(k);
            i += k;
        }
        if (got_ == length_) {
            // Reset before `complete`, so that after a pause the next `take` starts on a new head.
            have_ = 0;
            if (!complete(sink)) return stop();
        }
    }
    taken = n;
    return true;
}

// For a data message `end_` is empty and the envelope carries just its flags; the payload has
// already gone to the sink.
bool StreamReader::complete(MessageSink& sink) {
    const bool client = kind_ == StreamKind::ClientReply;
    const Envelope e{flags_, end_};
    if (flags_ & kFlagEndStream) {
        if (auto c = check_compression(e, encoding_, client ? kClientEndNoEncoding : kServerNoEncoding)) {
            return fail(std::move(*c));
        }
        auto end = parse_end_stream(end_);
        if (!end) return fail(std::move(end).error());
        if (end->error) {
            RpcError err = std::move(*end->error);
            err.set_trailers(std::move(end->trailers));
            end_error_ = true;  // the reply's headers go with it
            return fail(std::move(err));
        }
        trailers_ = std::move(end->trailers);
        ended_ = true;  // whatever follows is left unread
        return false;
    }
    // A client stream has exactly one reply message, so the second fails the call even though the
    // sink has received it.
    if (client && messages_ > 0) {
        return fail(RpcError(Code::Unimplemented, "client streaming response contains multiple data messages"));
    }
    if (auto c = check_compression(e, encoding_, client ? kClientMessageNoEncoding : kServerNoEncoding)) {
        return fail(std::move(*c));
    }
    ++messages_;
    auto go = sink.close();
    if (!go) return fail(std::move(go).error());
    return *go;
}

// An earlier error wins, then a missing message, then a missing END_STREAM: an empty client reply
// fails as unimplemented, not internal. A server stream with no messages is fine if END_STREAM
// came.
std::optional<RpcError> StreamReader::end_of_body(const Headers& headers) {
    if (!error_ && kind_ == StreamKind::ClientReply && messages_ == 0) {
        fail(RpcError(Code::Unimplemented, "client streaming response contains no data messages"));
    }
    if (!error_ && !ended_) {
        fail(RpcError(Code::Internal, "Connect streaming response ended without END_STREAM envelope"));
    }
    // The headers are attached once; the error stays in `error_`, so a repeated call returns it
    // again.
    if (error_ && end_error_) {
        error_->set_headers(headers);
        end_error_ = false;
    }
    return error_;
}

// True means the stream ended, false that the sink paused it. Once ended or failed, later calls
// read nothing and repeat the outcome.
asio::awaitable<Result<bool>> StreamReader::read(ReplyBody& reply, MessageSink& sink) {
    if (!ended_ && !error_) {
        struct Feed final : dezudad_http::BodySink {
            StreamReader& reader;
            MessageSink& sink;
            Feed(StreamReader& r, MessageSink& s) : reader(r), sink(s) {}
            bool take(std::string_view data, std::size_t& taken) override { return reader.take(data, taken, sink); }
        } feed(*this, sink);
        auto r = co_await reply.read_into(feed);
        if (!r) {
            // A read failure after END_STREAM or a parse error does not replace that outcome.
            if (!ended_ && !error_) {
                fail(make_error(Code::Internal, "error reading response body: ", r.error().to_string()));
            }
        } else if (!*r && !ended_ && !error_) {
            co_return false;  // the sink stopped
        }
    }
    if (auto e = end_of_body(reply.headers())) co_return Err{std::move(*e)};
    co_return true;
}

// `reply` must not be null, and `reply_` must be initialised before `reader_`, which reads its
// headers.
ReplyStream::ReplyStream(std::unique_ptr<ReplyBody> reply)
    : reply_(std::move(reply)), reader_(StreamKind::Server, reply_->headers()) {}

// The view points into `message_`, which the next call overwrites, so it must be used or copied
// before then.
asio::awaitable<Result<std::optional<std::string_view>>> ReplyStream::next() {
    if (!reply_) co_return std::optional<std::string_view>();
    Keep one(message_, true);
    auto got = co_await reader_.read(*reply_, one);
    if (got && !*got) co_return std::optional<std::string_view>(message_);
    reply_.reset();  // ended or failed: whatever follows is dropped unread
    message_ = std::string();
    if (!got) co_return Err{std::move(got).error()};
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
    // The check precedes the framing because the envelope stores the length in 32 bits.
    if (auto e = check_envelope_length(payload.size())) co_return Err{std::move(*e)};
    ConnectRequest req = request(std::move(uri).value(), "application/connect+proto");
    req.body = one_chunk(envelope(payload));
    req.reply_buffer = kStreamReplyBuffer;
    // The envelope has its own copy of the bytes, so the original is not needed while the call is
    // waited for.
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
        // Copies of the loan handles, taken before the messages move into the request body. The
        // destructor runs on each way out, including the destruction of a suspended coroutine.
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
    // Awaited inside this coroutine so that `lent` lives until the reply is read; the upload may
    // still be running then.
    co_return co_await read_client_stream_reply(reply_body(std::move(sent).value()));
}

}  // namespace dezudad_file_service_client::rpc
