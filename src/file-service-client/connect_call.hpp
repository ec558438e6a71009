// The Connect calls of the file service over already-encoded messages
// (binary protobuf payloads): the unary call, the server-streaming call with
// its pull reader, and the client-streaming upload, each sent through the
// transport's Connect adapter. Every failure is an `RpcError`.
//
// No call sets a timeout, compresses its request or offers an encoding, so
// the requests carry only "content-type" and "connect-protocol-version"
// (the transport adds its own headers, such as the authorization); replies
// are read under the 4 MiB message limit.
#pragma once

#include "file-service-client/envelope.hpp"
#include "file-service-client/rpc_error.hpp"
#include "file-service-client/uri.hpp"
#include "http/client.hpp"
#include "http/connect.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dezudad_file_service_client::rpc {

inline constexpr std::string_view kService = "dezudad.file_service.v1.FilesService";

struct RpcClientSettings {
    uri::Uri base;  // the client's base URI (its path ends in "/")
};

// The request URI of a method: the base URI's text without its trailing
// "/" characters, "/", the service name, "/", the method name. Fails with
// internal "invalid URI: {}" when that text is no request URI.
Result<std::string> method_uri(const RpcClientSettings& settings, std::string_view method);

// A reply as the calls read it: its headers and its body, piece by piece.
class ReplyBody {
public:
    virtual ~ReplyBody() = default;
    virtual const dezudad_http::Headers& headers() const = 0;
    // Data, then the trailers if any, then End; or the body's read failure.
    virtual asio::awaitable<dezudad_http::Result<dezudad_http::Frame, dezudad_http::HttpError>> frame() = 0;
    // Hands the body's data to `sink` until it stops (false) or the body
    // ends (true); or the body's read failure. What the sink did not take
    // comes first on the next read. By default through `frame`; a reply of
    // the transport hands over the bytes as they arrive, without a copy.
    virtual asio::awaitable<dezudad_http::Result<bool, dezudad_http::HttpError>> read_into(dezudad_http::BodySink& sink);

private:
    std::string left_;  // of the last frame, not taken yet
};

// The receive buffer of a server stream's reply: large, so that a long
// download arrives in few pieces.
inline constexpr std::size_t kStreamReplyBuffer = 512 << 10;
std::unique_ptr<ReplyBody> reply_body(dezudad_http::Response response);

// The reply of a unary or client-streaming call: the response headers, the
// reply message's payload, and the trailers ("trailer-" headers of a unary
// reply, the END_STREAM metadata of a streaming one).
struct UnaryReply {
    dezudad_http::Headers headers;
    std::string message;
    dezudad_http::Headers trailers;
};

// Reads a unary reply: content type (absent, or beginning with
// "application/proto"), body collected under the message limit, no content
// encoding but "identity".
asio::awaitable<Result<UnaryReply>> read_unary_reply(std::unique_ptr<ReplyBody> reply);
// Reads a client-streaming reply: the body collected whole (at most the
// reply buffer cap), then its envelopes, which must hold exactly one data
// message and end with END_STREAM. A body whose read fails after its
// END_STREAM envelope came whole is read as whole.
asio::awaitable<Result<UnaryReply>> read_client_stream_reply(std::unique_ptr<ReplyBody> reply);

// Where a stream's reader hands the data messages of a reply (END_STREAM is
// the reader's own).
class MessageSink {
public:
    virtual ~MessageSink() = default;
    // A data message of `length` payload bytes begins. False to stop before
    // any of its payload is taken: the reader offers it again on its next
    // read.
    virtual bool open(std::uint32_t length) = 0;
    // The next bytes of the open message's payload, in order.
    virtual void piece(std::string_view bytes) = 0;
    // The payload is whole (its compression flag checked): true to go on,
    // false to stop after it; or the error that ends the stream.
    virtual Result<bool> close() = 0;
};

// The kind of stream a reply is: a server stream's (any number of data
// messages) or a client stream's (exactly one, checked by its reader).
enum class StreamKind : std::uint8_t { Server, ClientReply };

// The one reader of a streaming reply's envelopes, and so the one place of
// a stream's end: lengths under the message limit, compression flags
// against the reply's encoding, the data messages handed to a sink, and
// END_STREAM (its error, with the reply's headers and its metadata as
// trailers, or its metadata kept as the trailers); a body that ends first
// fails with internal "Connect streaming response ended without END_STREAM
// envelope". The body is taken in pieces of any size, each byte once: at
// most an END_STREAM payload is held. Whatever follows END_STREAM is left
// unread.
class StreamReader {
public:
    StreamReader(StreamKind kind, const dezudad_http::Headers& headers);

    // Takes the next bytes of the body, handing its data messages to `sink`,
    // as a `dezudad_http::BodySink` does: true when all of `data` was taken;
    // false, with `taken` set, when the sink stopped or the stream ended or
    // failed.
    bool take(std::string_view data, std::size_t& taken, MessageSink& sink);
    // Reads `reply` on (`ReplyBody::read_into`) until the sink stops
    // (false) or the stream ends (true); or the stream's error, also when it
    // had failed before.
    asio::awaitable<Result<bool>> read(ReplyBody& reply, MessageSink& sink);

    // The body has ended, all of it taken (or the stream ended before it):
    // the stream's error, if any. The error END_STREAM names gets the
    // reply's `headers` here.
    std::optional<RpcError> end_of_body(const dezudad_http::Headers& headers);
    // END_STREAM's metadata, once the stream ended.
    dezudad_http::Headers take_trailers() { return std::move(trailers_); }
    // Whether END_STREAM was read whole (whether it ended the stream or
    // named its error).
    bool end_read() const { return ended_ || end_error_; }

private:
    bool fail(RpcError e);
    // The envelope is whole: a data message, or the stream's end.
    bool complete(MessageSink& sink);

    StreamKind kind_;
    std::optional<std::string> encoding_;
    unsigned char head_[kEnvelopeHead] = {};
    std::size_t have_ = 0;  // prefix bytes held; kEnvelopeHead while in a payload
    std::uint8_t flags_ = 0;
    std::uint32_t length_ = 0;
    std::uint32_t got_ = 0;  // payload bytes taken
    bool opened_ = false;    // the sink took the message's start
    std::string end_;        // the END_STREAM payload
    std::size_t messages_ = 0;
    bool ended_ = false;
    std::optional<RpcError> error_;
    bool end_error_ = false;  // the error is END_STREAM's, without the headers yet
    dezudad_http::Headers trailers_;
};

// The reply messages of a server-streaming call, pulled one at a time. The
// body is read only as far as the next whole message.
class ReplyStream {
public:
    explicit ReplyStream(std::unique_ptr<ReplyBody> reply);

    // The next data message's payload (valid until the next call or until
    // the stream is dropped), nothing at the end of the stream, or the
    // error that ends it. After the end or the error: nothing.
    asio::awaitable<Result<std::optional<std::string_view>>> next();

private:
    std::unique_ptr<ReplyBody> reply_;  // released at the end
    StreamReader reader_;
    std::string message_;  // the last message's payload
};

// The transport, the settings and `method` must outlive each operation.
using dezudad_http::connect::ConnectTransport;

// One request message (the body, unframed) and one reply message.
asio::awaitable<Result<UnaryReply>> unary_call(const ConnectTransport& transport, const RpcClientSettings& settings,
                                               std::string_view method, std::string payload);
// One request message in one envelope; completes when the reply's headers
// have arrived, with the reply (its body unread).
asio::awaitable<Result<std::unique_ptr<ReplyBody>>> open_server_stream(const ConnectTransport& transport,
                                                                       const RpcClientSettings& settings,
                                                                       std::string_view method, std::string payload);
// The same, with the stream of the reply's messages.
asio::awaitable<Result<ReplyStream>> server_stream_call(const ConnectTransport& transport,
                                                        const RpcClientSettings& settings, std::string_view method,
                                                        std::string payload);
// One envelope per message, in order, and exactly one reply message. A
// message whose length does not fit 32 bits fails before anything is sent.
asio::awaitable<Result<UnaryReply>> client_stream_call(const ConnectTransport& transport,
                                                       const RpcClientSettings& settings, std::string_view method,
                                                       std::vector<Payload> messages);

}  // namespace dezudad_file_service_client::rpc
