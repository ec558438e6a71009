/*
 * Turns the failures of catalog calls into one Error value and writes that value as a message or
 * as a structured debug form. A failed send enters through Error::from_api_send: answers from the
 * server go on to parse_error, which decodes the body and lets UcApiError pick a kind from the
 * error code, while other failures stay wrapped as a ClientError. Both writers visit the variant
 * and hand nested errors to their own writers. Several tables are indexed by an enumerator or by
 * the variant's index, so their order has to follow those declarations.
 */
#include "uc-client/error.hpp"

#include "common/debug/writer.hpp"
#include "common/overload.hpp"
#include "common/text/utf8.hpp"
#include "http/retry.hpp"
#include "rest/failure.hpp"
#include "uc-proto/api_error_body.hpp"

namespace uc_client::error {
namespace {

using common::Overload;

// The prefixes of the failures every REST family holds alike.
constexpr rest::FailureTexts kFailureTexts{
    .send = "Client Error: ",
    .body = "HTTP client error: ",
    .response = "Malformed response: ",
    .url = "Malformed url: ",
};

// The position of a code is its UcApiError::Kind, and the next two tables use the same positions.
// "PERMISSION_DENIED" is at 2, which leads to "PermissionDenied" and "Permission denied: ". A new
// code needs an entry at the same place in all three tables and in the enum.
constexpr std::string_view kCodes[] = {
    "INVALID_PARAMETER_VALUE", "UNAUTHENTICATED", "PERMISSION_DENIED",     "RESOURCE_NOT_FOUND",
    "RESOURCE_ALREADY_EXISTS", "REQUEST_LIMIT_EXCEEDED", "INTERNAL_ERROR", "TEMPORARILY_UNAVAILABLE",
};

// One entry longer than the code table: "Other" comes last and stands for any code not listed
// there.
constexpr std::string_view kApiNames[] = {
    "InvalidParameter", "Unauthenticated", "PermissionDenied", "NotFound", "AlreadyExists",
    "RequestLimitExceeded", "InternalError", "TemporarilyUnavailable", "Other",
};

// Has no entry for Kind::Other, so `display` must deal with that kind before it indexes this
// table.
constexpr std::string_view kApiTexts[] = {
    "Invalid parameter: ", "Unauthenticated: ", "Permission denied: ", "Resource not found: ",
    "Resource already exists: ", "Request limit exceeded: ", "Internal server error: ", "Temporarily unavailable: ",
};

// A transport value's debug form, written by its own writer in the same
// form and nested as one value.
void nested_dyn(common::debug::Writer& w, const dezudad_http::DynError& e, bool pretty) {
    // Added raw because the text is already in debug form; `str` would write it as a string value.
    // `pretty` has to match the form `w` was built with, or the output mixes two layouts.
    w.raw(e.debug_string(pretty));
}

void debug_json_error(common::debug::Writer& w, const common::json::Error& e) {
    w.begin_struct("Error");
    w.field("message");
    w.str(e.message);
    w.field("line");
    w.uint64(e.line);
    w.field("column");
    w.uint64(e.column);
    w.end_struct();
}

void debug_uuid_error(common::debug::Writer& w, const common::uuid::Error& e) {
    w.begin_tuple("Error");
    w.str(e.text());
    w.end_tuple();
}

}  // namespace

// --- UcApiError ----------------------------------------------------------------

UcApiError UcApiError::other(std::uint16_t status, std::string error_code, std::string message) {
    // Only this kind is given a status and an error code; the listed kinds are built from the
    // message alone.
    UcApiError e(Kind::Other, std::move(message));
    e.status_ = status;
    e.error_code_ = std::move(error_code);
    return e;
}

// The comparison is exact, including case. A listed code drops the status: 404 with
// "RESOURCE_NOT_FOUND" becomes NotFound plus the message. An unlisted one keeps everything: 418
// with "TEAPOT" becomes Other with both values.
UcApiError UcApiError::from_api_response(std::uint16_t status, std::string_view error_code, std::string message) {
    for (std::size_t i = 0; i < std::size(kCodes); ++i) {
        if (error_code == kCodes[i]) return UcApiError(static_cast<Kind>(i), std::move(message));
    }
    return other(status, std::string(error_code), std::move(message));
}

std::string_view UcApiError::variant_name() const { return kApiNames[static_cast<std::size_t>(kind_)]; }

void UcApiError::display(std::string& out) const {
    // Status 418, code "TEAPOT" and message "no" give "API error 418: [TEAPOT] no". The early
    // return also keeps Kind::Other away from the prefix table.
    if (kind_ == Kind::Other) {
        out += "API error ";
        out += std::to_string(status_);
        out += ": [";
        out += error_code_;
        out += "] ";
        out += message_;
        return;
    }
    out += kApiTexts[static_cast<std::size_t>(kind_)];
    out += message_;
}

std::string UcApiError::to_string() const {
    std::string s;
    display(s);
    return s;
}

void UcApiError::debug(common::debug::Writer& w) const {
    w.begin_struct(variant_name());
    // The listed kinds show only their message, since their name already tells the code.
    if (kind_ == Kind::Other) {
        w.field("status");
        w.uint64(status_);
        w.field("error_code");
        w.str(error_code_);
    }
    w.field("message");
    w.str(message_);
    w.end_struct();
}

std::string UcApiError::debug_string(bool pretty) const {
    std::string s;
    common::debug::Writer w(s, pretty);
    debug(w);
    return s;
}

// --- DeltaErrorModel -----------------------------------------------------------

std::string_view delta_error_type_name(DeltaErrorType t) {
    static constexpr std::string_view kNames[] = {
        "BadRequestException",
        "InvalidParameterValueException",
        "UnsupportedTableFormatException",
        "NotAuthorizedException",
        "PermissionDeniedException",
        "NotFoundException",
        "NoSuchCatalogException",
        "NoSuchSchemaException",
        "NoSuchTableException",
        "AlreadyExistsException",
        "CommitVersionConflictException",
        "UpdateRequirementConflictException",
        "ResourceExhaustedException",
        "TooManyRequestsException",
        "CommitStateUnknownException",
        "InternalServerErrorException",
        "NotImplementedException",
    };
    auto i = static_cast<std::size_t>(t);
    // There are 17 names, so indexes 0 to 16 are looked up. A value outside that range reads as
    // "BadRequestException", the same text as index 0, instead of reading past the table.
    return i < std::size(kNames) ? kNames[i] : std::string_view{"BadRequestException"};
}

// --- The model layer's error -------------------------------------------------------

void debug_model_error(common::debug::Writer& w, const uc_proto::error::Error& e) {
    using E = uc_proto::error::Error;
    // There is no catch-all lambda, so a new alternative in the model layer's error stops this
    // from compiling until it gets its own debug form.
    std::visit(Overload{
                   [&](const E::NotFound&) { w.unit("NotFound"); },
                   [&](const E::AlreadyExists&) { w.unit("AlreadyExists"); },
                   [&](const E::Conflict&) { w.unit("Conflict"); },
                   [&](const E::InvalidTableLocation& v) { w.begin_tuple("InvalidTableLocation"); w.str(v.message); w.end_tuple(); },
                   [&](const E::InvalidArgument& v) { w.begin_tuple("InvalidArgument"); w.str(v.message); w.end_tuple(); },
                   [&](const E::Unauthenticated& v) { w.begin_tuple("Unauthenticated"); w.str(v.message); w.end_tuple(); },
                   [&](const E::Generic& v) { w.begin_tuple("Generic"); w.str(v.message); w.end_tuple(); },
                   [&](const E::InvalidIdentifier& v) {
                       w.begin_tuple("InvalidIdentifier");
                       debug_uuid_error(w, v.error);
                       w.end_tuple();
                   },
                   [&](const E::SerDe& v) {
                       w.begin_tuple("SerDe");
                       debug_json_error(w, v.error);
                       w.end_tuple();
                   },
                   [&](const E::InvalidUrl& v) {
                       w.begin_tuple("InvalidUrl");
                       w.unit(common::url::error_name(v.error));
                       w.end_tuple();
                   },
               },
               e.value());
}

// --- Error -----------------------------------------------------------------------

std::string_view Error::variant_name() const {
    // Follows the order of the alternatives in the variant; reordering them there without changing
    // this list would give errors the wrong names.
    static constexpr std::string_view kNames[] = {"Common", "Delta", "ClientError", "MalformedResponse",
                                                  "MalformedUrl", "RequestError", "Api", "Generic"};
    return kNames[value_.index()];
}

void Error::display(std::string& out) const {
    // The lambdas with a named type win over the generic one for their own alternatives. The
    // generic one takes what is left, so a new alternative without its own lambda would be sent to
    // rest::display_failure and would need a `source` that function accepts.
    std::visit(Overload{
                   [&](const Common& v) {
                       out += "Common Error: ";
                       out += v.source.display();
                   },
                   [&](const Delta& v) {
                       // Code 409 with a commit version conflict and message "stale" reads "Delta
                       // API error 409: [CommitVersionConflictException] stale".
                       out += "Delta API error ";
                       out += std::to_string(v.model.code);
                       out += ": [";
                       out += delta_error_type_name(v.model.error_type);
                       out += "] ";
                       out += v.model.message;
                   },
                   [&](const Api& v) {
                       out += "API error: ";
                       // The inner error adds its own prefix, so the two stack up: "API error:
                       // Permission denied: no access", or for an unlisted code "API error: API
                       // error 418: [TEAPOT] no".
                       v.error.display(out);
                   },
                   [&](const Generic& v) {
                       out += "Generic error: ";
                       out += v.message;
                   },
                   // ClientError, MalformedResponse, MalformedUrl, RequestError.
                   [&](const auto& v) { rest::display_failure(out, kFailureTexts, v.source); },
               },
               value_);
}

// `pretty` travels beside the writer because nested transport errors are written by a separate
// writer that needs the same setting. It must be the value `w` was made with, as debug_string
// does.
void Error::debug(common::debug::Writer& w, bool pretty) const {
    std::visit(Overload{
                   [&](const Common& v) {
                       w.begin_struct("Common");
                       w.field("source");
                       debug_model_error(w, v.source);
                       w.end_struct();
                   },
                   [&](const Delta& v) {
                       w.begin_tuple("Delta");
                       w.begin_struct("DeltaErrorModel");
                       w.field("message");
                       w.str(v.model.message);
                       w.field("error_type");
                       w.unit(delta_error_type_name(v.model.error_type));
                       w.field("code");
                       w.uint64(v.model.code);
                       w.field("stack");
                       // A missing stack and an empty one stay distinct: the first is written as
                       // none, the second as "Some" around an empty list.
                       if (!v.model.stack) {
                           w.none();
                       } else {
                           w.begin_tuple("Some");
                           w.begin_list();
                           for (const auto& line : *v.model.stack) w.str(line);
                           w.end_list();
                           w.end_tuple();
                       }
                       w.end_struct();
                       w.end_tuple();
                   },
                   [&](const ClientError& v) {
                       w.begin_struct("ClientError");
                       w.field("source");
                       nested_dyn(w, v.source, pretty);
                       w.end_struct();
                   },
                   [&](const MalformedResponse& v) {
                       w.begin_struct("MalformedResponse");
                       w.field("source");
                       debug_json_error(w, v.source);
                       w.end_struct();
                   },
                   [&](const MalformedUrl& v) {
                       w.begin_struct("MalformedUrl");
                       w.field("source");
                       w.unit(common::url::error_name(v.source));
                       w.end_struct();
                   },
                   [&](const RequestError& v) {
                       w.begin_tuple("RequestError");
                       nested_dyn(w, v.source, pretty);
                       w.end_tuple();
                   },
                   [&](const Api& v) {
                       w.begin_tuple("Api");
                       v.error.debug(w);
                       w.end_tuple();
                   },
                   [&](const Generic& v) {
                       w.begin_tuple("Generic");
                       w.str(v.message);
                       w.end_tuple();
                   },
               },
               value_);
}

std::string Error::debug_string(bool pretty) const {
    std::string s;
    common::debug::Writer w(s, pretty);
    debug(w, pretty);
    return s;
}

// --- Conversions -----------------------------------------------------------------

namespace {
// Adds the reason why retrying broke off. Both a null pointer and an empty optional mean there is
// none, and the message comes back unchanged. "busy" with reason "timeout" gives "busy (timeout)";
// an empty message gives "(timeout)" with no leading space.
std::string with_break(std::string message, const std::optional<std::string>* broke_off) {
    if (!broke_off || !*broke_off) return message;
    if (!message.empty()) message += ' ';
    message += '(';
    message += **broke_off;
    message += ')';
    return message;
}
}  // namespace

// Always yields an Api error. `body` is only viewed during the call, and whatever the result keeps
// is copied or moved out of it.
Error parse_error(std::uint16_t status, std::optional<std::string_view> body,
                  const std::optional<std::string>* broke_off) {
    // A missing body is treated like an empty one, so both take the same path through the decoder.
    std::string_view bytes = body.value_or(std::string_view{});
    auto decoded = uc_proto::api_error_body_from_slice(bytes);
    if (decoded.ok()) {
        auto& b = decoded.value();
        return Error::api(UcApiError::from_api_response(status, b.error_code, with_break(std::move(b.message), broke_off)));
    }
    // When the body does not decode, its text becomes the message and the error code stays empty.
    // Status 502 with an undecodable body "Bad Gateway" displays as "API error: API error 502: []
    // Bad Gateway". The bytes go through lossy_utf8 because nothing guarantees that a server's
    // reply is valid UTF-8.
    return Error::api(UcApiError::other(status, std::string(), with_break(common::text::lossy_utf8(bytes), broke_off)));
}

// Sorts a failed send by whether the server answered. Failures with a status become Api errors, so
// callers can tell a missing resource from a refused permission; the rest keep their transport
// error as a ClientError.
Error Error::from_api_send(dezudad_http::SendRawError failure) {
    if (auto* sign = std::get_if<dezudad_http::error::Error>(&failure)) {
        return Error(ClientError{std::move(*sign)});
    }
    auto& retry = std::get<dezudad_http::retry::Error>(failure);
    // `client` and `request` below point into `retry`, so both checks have to come before the move
    // in the last return.
    if (const auto* client = retry.client()) {
        std::optional<std::string_view> body;
        // Borrows the text held by `failure`, which stays alive until parse_error has returned.
        if (client->body) body = *client->body;
        return parse_error(client->status, body, retry.broke_off());
    }
    // This branch has a status but no body to decode, so only the status and the reason for
    // breaking off are passed on. Other request failures, which carry no status, fall through to
    // the last return.
    if (const auto* request = retry.request(); request && request->source.kind() == dezudad_http::HttpErrorKind::Status) {
        return parse_error(request->source.status(), std::nullopt, retry.broke_off());
    }
    return Error(ClientError{std::move(retry).error()});
}

}  // namespace uc_client::error
