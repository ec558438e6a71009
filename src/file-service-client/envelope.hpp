// Connect streaming envelopes: one flags byte (0x01 compressed, 0x02
// END_STREAM; other bits ignored), the payload length as 4 big-endian bytes,
// the payload. The END_STREAM payload, the compression check, and the
// request body that frames a stream of messages (a reply's envelopes are
// read by connect_call.hpp's StreamReader).
#pragma once

#include "common/result.hpp"
#include "file-service-client/rpc_error.hpp"
#include "http/connect.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dezudad_file_service_client::rpc {

using common::Err;
template <class T>
using Result = common::Result<T, RpcError>;

inline constexpr std::uint8_t kFlagCompressed = 0x01;
inline constexpr std::uint8_t kFlagEndStream = 0x02;
inline constexpr std::size_t kEnvelopeHead = 5;
// The largest message accepted (no call sets a limit of its own), and the
// largest upload reply body collected.
inline constexpr std::uint32_t kMessageLimit = 4194304;
inline constexpr std::size_t kReplyBufferCap = kMessageLimit + std::size_t{65546};
// The largest payload a 32-bit length can announce.
inline constexpr std::uint64_t kMaxEnvelopePayload = 0xFFFFFFFFu;

struct Envelope {
    std::uint8_t flags = 0;
    std::string_view payload;
};

// The reply's encoding of compressed envelopes: its first
// "connect-content-encoding" value when every byte is visible ASCII
// (0x20-0x7E) or a tab.
std::optional<std::string> reply_encoding(const dezudad_http::Headers& headers);
// True when every byte is visible ASCII (0x20-0x7E) or a tab.
bool is_header_text(std::string_view value);

// Checks an envelope's compression flag against the reply's encoding: a
// flagged payload is usable only under "identity" (no decompressor is
// known). `no_encoding` is the message when the reply names no encoding.
std::optional<RpcError> check_compression(const Envelope& e, const std::optional<std::string>& encoding,
                                          std::string_view no_encoding);

// The END_STREAM payload: {"error": {"code", "message", "details"},
// "metadata": {name: [values]}}, both optional; other members ignored.
struct EndStream {
    std::optional<RpcError> error;
    dezudad_http::Headers trailers;
};
// Fails with internal "protocol error: malformed Connect END_STREAM JSON: {}".
Result<EndStream> parse_end_stream(std::string_view payload);

// One request message's encoded bytes, as pieces sent in order: bytes the
// payload owns, or views of the caller's buffer, which must stay alive and
// unchanged until the call has ended (so a large upload is not copied at
// all: the transport sends it from where it lies). The views are lent to
// the transport under the payload's loan, which the call ends when it ends.
class Payload {
public:
    Payload() = default;
    explicit Payload(std::string bytes) { append(std::move(bytes)); }
    Payload& append(std::string bytes);
    Payload& append_view(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // The loan of the payload's views (nullptr when it has none).
    const std::shared_ptr<dezudad_http::Loan>& loan() const { return loan_; }

private:
    friend class EnvelopeBody;
    std::vector<std::variant<std::string, std::string_view>> pieces_;
    std::uint64_t size_ = 0;
    std::shared_ptr<dezudad_http::Loan> loan_;
};

// Fails with resource_exhausted when a payload's length does not fit the
// envelope's 32-bit length.
std::optional<RpcError> check_envelope_length(std::uint64_t size);

// A request body of one uncompressed envelope per message, in order. Given
// to the transport as pieces (`next_into`): each envelope's prefix, the
// message's own bytes and views of the caller's data as they lie, so
// nothing is copied before curl reads it. Read as chunks (`next`), the
// pieces are copied into chunks of at most `chunk` bytes (by default the
// whole body is one). The lengths must have been checked
// (`check_envelope_length`).
class EnvelopeBody final : public dezudad_http::connect::BodyStream {
public:
    static constexpr std::size_t kWhole = ~std::size_t{0};
    explicit EnvelopeBody(std::vector<Payload> messages, std::size_t chunk = kWhole);
    asio::awaitable<dezudad_http::Result<std::optional<std::string>, dezudad_http::ErrorPtr>> next() override;
    asio::awaitable<dezudad_http::Result<bool, dezudad_http::ErrorPtr>> next_into(dezudad_http::Body& body) override;
    // The next chunk, or nothing at the end.
    std::optional<std::string> next_chunk();
    // Appends every remaining envelope to `body` as pieces; false when none remained.
    bool append_to(dezudad_http::Body& body);

private:
    std::vector<Payload> messages_;
    std::size_t chunk_;
    std::size_t message_ = 0;
    std::size_t piece_ = 0;   // 0: the message's prefix; i: its piece i - 1
    std::size_t offset_ = 0;  // within the current piece
    std::uint64_t remaining_ = 0;
};

// The whole body of one envelope around `payload` (a single request message).
std::string envelope(std::string_view payload);

}  // namespace dezudad_file_service_client::rpc
