// The error value of every file-service call (`RpcError`: a Connect code, an
// optional message, details, and the headers and trailers of a streaming
// reply that ended with an error), the turning of a transport failure into
// one, and the client's error (`error::Error`), which wraps one unchanged.
#pragma once

#include "common/json/value.hpp"
#include "http/connect.hpp"
#include "http/error.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dezudad_file_service_client::rpc {

using dezudad_http::Headers;

// The sixteen Connect codes, numbered as the protocol numbers them.
enum class Code : std::uint8_t {
    Canceled = 1,
    Unknown,
    InvalidArgument,
    DeadlineExceeded,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    ResourceExhausted,
    FailedPrecondition,
    Aborted,
    OutOfRange,
    Unimplemented,
    Internal,
    Unavailable,
    DataLoss,
    Unauthenticated,
};

// "canceled", "unknown", ... "unauthenticated".
std::string_view code_name(Code code);
// The code a peer names; only the exact lower-case names match.
std::optional<Code> code_from_name(std::string_view name);
// The code of a refused reply that carries no Connect error of its own:
// 400 internal, 401 unauthenticated, 403 permission_denied, 404
// unimplemented, 429/502/503/504 unavailable, every other status unknown.
Code code_for_status(std::uint16_t status);

struct ErrorDetail {
    std::string type;
    std::optional<std::string> value;
    std::optional<common::json::Value> debug;
    bool operator==(const ErrorDetail&) const = default;
};

class RpcError final : public dezudad_http::DynError {
public:
    RpcError(Code code, std::optional<std::string> message) : code(code), message(std::move(message)) {}

    Code code;
    std::optional<std::string> message;
    std::vector<ErrorDetail> details;
    std::optional<Headers> headers;   // of a streaming reply that ended with this error
    std::optional<Headers> trailers;  // the same reply's trailers

    // Each sets its field to `h`, or to absent when `h` is empty.
    void set_headers(Headers h) { headers = h.empty() ? std::nullopt : std::optional<Headers>(std::move(h)); }
    void set_trailers(Headers h) { trailers = h.empty() ? std::nullopt : std::optional<Headers>(std::move(h)); }

    // The code's name, then ": " and the message when there is one.
    void display(std::string& out) const override;
    void debug(dezudad_http::DebugWriter& w) const override;
};

// A reply message the codec could not decode: internal, "failed to decode
// response: " and the decoder's text.
RpcError decode_error(std::string_view decoder_text);

// A failed send as an `RpcError`. An `RpcError` in the failure's chain of
// sources is returned as it is. A refused reply keeps the server's Connect
// error (its body read as a Connect error object naming a known code);
// without one its status chooses the code (`code_for_status`) and the
// message is `context`, ": " and the failure's text. A failure without a
// reply is "unavailable" with that message.
RpcError from_transport(const dezudad_http::connect::CloudTransportError& e, std::string_view context = "request failed");

// Reads a Connect error object ("code", "message", "details"; other members
// are ignored, null counts as absent) into `out`. A missing or unknown code
// gives "unknown" and clears `known_code`. On a value of another shape
// returns false with the reason in `why`.
bool read_error_object(const common::json::Value& v, RpcError& out, bool& known_code, std::string& why);

}  // namespace dezudad_file_service_client::rpc

namespace dezudad_file_service_client::error {

// The error of every file-service client method: one `RpcError`, unchanged;
// its text is that error's text.
class Error final : public dezudad_http::DynError {
public:
    explicit Error(rpc::RpcError rpc) : rpc(std::move(rpc)) {}
    rpc::RpcError rpc;

    void display(std::string& out) const override { rpc.display(out); }
    void debug(dezudad_http::DebugWriter& w) const override { rpc.debug(w); }
    const dezudad_http::DynError* source() const override { return rpc.source(); }
};

}  // namespace dezudad_file_service_client::error
