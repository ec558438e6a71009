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
// message and end with END_STREAM.
asio::awaitable<Result<UnaryReply>> read_client_stream_reply(std::unique_ptr<ReplyBody> reply);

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
    Err<RpcError> fail(RpcError e);

    std::unique_ptr<ReplyBody> reply_;  // released at the end
    std::optional<std::string> encoding_;
    EnvelopeReader reader_;
    std::string frame_;    // the body piece being read
    std::size_t pos_ = 0;  // how much of it the reader has taken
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
