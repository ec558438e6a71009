// The catalog client's error value, the decoded catalog error reply, and the
// conversions that turn transport failures and failing replies into them.
//
//   Error            the failure of every catalog operation and listing
//   UcApiError       a decoded error reply: eight known codes and `Other`
//   parse_error      status + body of a failing reply -> Api(UcApiError)
//   from_api_send    the transport's send_raw failure -> Api or ClientError
//
// Display texts and debug forms are part of what callers see: the binding
// shows an `Api` error by its UcApiError text alone and every other variant
// as "{display}\n\nDebug source:\n{pretty debug form}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/json/error.hpp"
#include "common/url/url.hpp"
#include "http/client.hpp"
#include "http/cloud_client.hpp"
#include "http/error.hpp"
#include "http/result.hpp"
#include "uc-proto/error.hpp"

namespace common::debug {
class Writer;
}

namespace uc_client::error {

// A decoded catalog error reply. The error code selects the variant, compared
// byte for byte with the whole code; the HTTP status is kept only by `Other`.
class UcApiError {
public:
    enum class Kind : std::uint8_t {
        InvalidParameter,        // "INVALID_PARAMETER_VALUE"
        Unauthenticated,         // "UNAUTHENTICATED"
        PermissionDenied,        // "PERMISSION_DENIED"
        NotFound,                // "RESOURCE_NOT_FOUND"
        AlreadyExists,           // "RESOURCE_ALREADY_EXISTS"
        RequestLimitExceeded,    // "REQUEST_LIMIT_EXCEEDED"
        InternalError,           // "INTERNAL_ERROR"
        TemporarilyUnavailable,  // "TEMPORARILY_UNAVAILABLE"
        Other,                   // any other code, or no decodable body
    };

    UcApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static UcApiError other(std::uint16_t status, std::string error_code, std::string message);
    // The variant that `error_code` names, or `Other` with the status and code.
    static UcApiError from_api_response(std::uint16_t status, std::string_view error_code, std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // Only meaningful for `Other`.
    std::uint16_t status() const { return status_; }
    const std::string& error_code() const { return error_code_; }

    // "Resource not found: {message}", "API error {status}: [{code}] {message}".
    std::string to_string() const;
    void display(std::string& out) const;
    // `NotFound { message: "..." }`, `Other { status: 502, error_code: "", message: "..." }`.
    void debug(common::debug::Writer& w) const;
    std::string debug_string(bool pretty = false) const;
    // The variant's name ("NotFound").
    std::string_view variant_name() const;

    bool operator==(const UcApiError&) const = default;

private:
    Kind kind_;
    std::string message_;
    std::uint16_t status_ = 0;
    std::string error_code_;
};

// The error model of the table-format API. Nothing in this client makes it;
// it exists with its texts only.
enum class DeltaErrorType : std::uint8_t {
    BadRequestException,
    InvalidParameterValueException,
    UnsupportedTableFormatException,
    NotAuthorizedException,
    PermissionDeniedException,
    NotFoundException,
    NoSuchCatalogException,
    NoSuchSchemaException,
    NoSuchTableException,
    AlreadyExistsException,
    CommitVersionConflictException,
    UpdateRequirementConflictException,
    ResourceExhaustedException,
    TooManyRequestsException,
    CommitStateUnknownException,
    InternalServerErrorException,
    NotImplementedException,
};
std::string_view delta_error_type_name(DeltaErrorType t);

struct DeltaErrorModel {
    std::string message;
    DeltaErrorType error_type = DeltaErrorType::BadRequestException;
    std::uint16_t code = 0;
    std::optional<std::vector<std::string>> stack;
};

// The failure of every catalog operation and listing.
class Error {
public:
    // The variants, in declaration order.
    struct Common { uc_proto::error::Error source; };
    struct Delta { DeltaErrorModel model; };
    struct ClientError { dezudad_http::error::Error source; };
    struct MalformedResponse { common::json::Error source; };
    struct MalformedUrl { common::url::ParseError source; };
    struct RequestError { dezudad_http::HttpError source; };
    struct Api { UcApiError error; };
    struct Generic { std::string message; };

    using Value = std::variant<Common, Delta, ClientError, MalformedResponse, MalformedUrl, RequestError, Api, Generic>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
    Error(V v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant

    static Error api(UcApiError e) { return Error(Api{std::move(e)}); }
    static Error generic(std::string message) { return Error(Generic{std::move(message)}); }

    // The transport's send_raw failure as a catalog error: a failure that
    // carries an HTTP status is decoded by `parse_error`; every other failure
    // becomes `ClientError`.
    static Error from_api_send(dezudad_http::SendRawError failure);

    const Value& value() const { return value_; }
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }
    // The decoded error reply of an `Api` error, else nullptr.
    const UcApiError* api_error() const { auto* a = get<Api>(); return a ? &a->error : nullptr; }

    std::string_view variant_name() const;
    // "Client Error: ...", "API error: Resource not found: ...".
    std::string to_string() const { std::string s; display(s); return s; }
    void display(std::string& out) const;
    // Compact (`Api(NotFound { message: "x" })`) or pretty multi-line form;
    // `pretty` must be the writer's own form (nested transport values are
    // written by their own writer in that form).
    void debug(common::debug::Writer& w, bool pretty) const;
    std::string debug_string(bool pretty = false) const;

private:
    Value value_;
};

// Status and body of a failing reply as `Api`: the decoded error reply, or,
// when the body is not a valid error object, `Other` with the status, an
// empty code and the whole body as text (invalid UTF-8 replaced by U+FFFD).
// An absent body counts as empty.
// A body that broke off (`broke_off`: how, see retry::Error::broke_off) is
// read as what came of it, and the message ends with how it broke off.
Error parse_error(std::uint16_t status, std::optional<std::string_view> body,
                  const std::optional<std::string>* broke_off = nullptr);

// Debug form of the model layer's error (`InvalidArgument("...")`,
// `NotFound`), as nested in `Common`.
void debug_model_error(common::debug::Writer& w, const uc_proto::error::Error& e);

}  // namespace uc_client::error

namespace uc_client {

// A value or the catalog client's error.
template <class T>
using Result = dezudad_http::Result<T, error::Error>;
using dezudad_http::Err;

}  // namespace uc_client
