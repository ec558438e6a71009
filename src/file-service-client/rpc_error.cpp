/*
 * Builds `RpcError` values from transport failures and from JSON error objects, and writes them
 * out as text. `from_transport` tries its sources in turn: an `RpcError` already in the chain,
 * then the reply body parsed as JSON and read by `read_error_object`, then the bare status. The
 * JSON readers share one convention: they return false at the first value of a wrong shape and
 * leave the reason in `why`, and what they had filled in by then stays in the output.
 */
#include "file-service-client/rpc_error.hpp"

#include "http/retry.hpp"

#include <array>

namespace dezudad_file_service_client::rpc {
namespace {

using common::json::Value;

// Indexed by the code's number minus one, so the order must follow `Code`: "not_found" is at index
// 4 and `Code::NotFound` is 5. Moving an entry breaks `code_name` and `code_from_name` alike.
constexpr std::array<std::string_view, 16> kNames = {
    "canceled",       "unknown",       "invalid_argument",  "deadline_exceeded",
    "not_found",      "already_exists", "permission_denied", "resource_exhausted",
    "failed_precondition", "aborted",  "out_of_range",      "unimplemented",
    "internal",       "unavailable",   "data_loss",         "unauthenticated",
};

// How a value is named in a shape error ("string \"x\"", "sequence", ...).
std::string describe(const Value& v) {
    // The shared `describe` takes a token, so the value is turned into one; an array or object
    // passes on its kind alone, without its contents.
    common::json::Token t;
    switch (v.type()) {
        case Value::Type::null: t.type = common::json::Token::Type::null; break;
        case Value::Type::boolean: t.type = common::json::Token::Type::boolean; t.boolean = v.as_bool(); break;
        case Value::Type::number: t.type = common::json::Token::Type::number; t.number = v.as_number(); break;
        case Value::Type::string: t.type = common::json::Token::Type::string; t.string = v.as_string(); break;
        case Value::Type::array: t.type = common::json::Token::Type::array; break;
        case Value::Type::object: t.type = common::json::Token::Type::object; break;
    }
    return common::json::describe(t);
}

// Writes `why` only on a mismatch, so a reason left by an earlier check is not cleared on success.
bool expect(const Value& v, Value::Type type, std::string_view expected, std::string& why) {
    if (v.type() == type) return true;
    why = common::json::invalid_type(describe(v), expected);
    return false;
}

// A member that is present and not null.
const Value* member(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v && !v->is_null() ? v : nullptr;
}

// An optional string member.
bool read_text(const Value& object, std::string_view key, std::optional<std::string>& out, std::string& why) {
    // An absent or null member counts as success and leaves `out` as it was, so a caller reusing a
    // value must clear it first.
    const Value* v = member(object, key);
    if (!v) return true;
    if (!expect(*v, Value::Type::string, "a string", why)) return false;
    out = v->as_string();
    return true;
}

// Only "type" is required, and a null one counts as missing; "value" may be absent or null, but a
// number there fails the whole detail.
bool read_detail(const Value& v, ErrorDetail& out, std::string& why) {
    if (!expect(v, Value::Type::object, "an error detail object", why)) return false;
    std::optional<std::string> type;
    if (!read_text(v, "type", type, why)) return false;
    if (!type) {
        why = "missing field `type`";
        return false;
    }
    out.type = std::move(*type);
    if (!read_text(v, "value", out.value, why)) return false;
    // Looked up with `find` and not `member`, so an explicit null is kept as a JSON null, distinct
    // from an absent "debug".
    if (const Value* d = v.find("debug")) out.debug = *d;
    return true;
}

}  // namespace

// The code must be one of the enumerators: 0 would wrap around to a huge index.
std::string_view code_name(Code code) { return kNames[static_cast<std::size_t>(code) - 1]; }

std::optional<Code> code_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<Code>(i + 1);
    }
    return std::nullopt;
}

Code code_for_status(std::uint16_t status) {
    switch (status) {
        case 400: return Code::Internal;
        case 401: return Code::Unauthenticated;
        case 403: return Code::PermissionDenied;
        case 404: return Code::Unimplemented;
        case 429: case 502: case 503: case 504: return Code::Unavailable;
        default: return Code::Unknown;
    }
}

// Appends to `out` without clearing it. A message that is present but empty still adds the
// separator, giving "not_found: ".
void RpcError::display(std::string& out) const {
    out += code_name(code);
    if (message) {
        out += ": ";
        out += *message;
    }
}

// Covers the code, message and details; `headers` and `trailers` are not written.
void RpcError::debug(dezudad_http::DebugWriter& w) const {
    w.begin_struct("RpcError");
    w.field("code");
    w.unit(code_name(code));
    w.field("message");
    dezudad_http::write_optional_str(w, message ? &*message : nullptr);
    w.field("details");
    w.begin_list();
    for (const ErrorDetail& d : details) {
        w.begin_struct("ErrorDetail");
        w.field("type");
        w.str(d.type);
        w.field("value");
        dezudad_http::write_optional_str(w, d.value ? &*d.value : nullptr);
        w.field("debug");
        if (d.debug) {
            w.begin_tuple("Some");
            w.raw(common::json::to_json(*d.debug));
            w.end_tuple();
        } else {
            w.none();
        }
        w.end_struct();
    }
    w.end_list();
    w.end_struct();
}

RpcError decode_error(std::string_view decoder_text) {
    std::string m = "failed to decode response: ";
    m += decoder_text;
    return RpcError(Code::Internal, std::move(m));
}

bool read_error_object(const Value& v, RpcError& out, bool& known_code, std::string& why) {
    if (!expect(v, Value::Type::object, "a Connect error object", why)) return false;
    std::optional<std::string> name;
    if (!read_text(v, "code", name, why)) return false;
    std::optional<Code> code = name ? code_from_name(*name) : std::nullopt;
    // Settled before the message and details are read, so it can be true even when the function
    // returns false; callers must check both.
    known_code = code.has_value();
    out.code = code.value_or(Code::Unknown);
    // `read_text` leaves its output alone when the member is absent, so an old message would
    // survive without this reset.
    out.message.reset();
    if (!read_text(v, "message", out.message, why)) return false;
    out.details.clear();
    if (const Value* d = member(v, "details")) {
        if (!expect(*d, Value::Type::array, "a sequence of error details", why)) return false;
        for (const Value& item : d->as_array()) {
            // The element is added before it is read, so a detail that fails stays at the end of
            // the list, partly filled.
            if (!read_detail(item, out.details.emplace_back(), why)) return false;
        }
    }
    return true;
}

RpcError from_transport(const dezudad_http::connect::CloudTransportError& e, std::string_view context) {
    // The walk starts at the failure itself and the first match wins. It is returned as a copy
    // with its details, headers and trailers, and `context` is not added to it.
    for (const dezudad_http::DynError* link = &e; link; link = link->source()) {
        if (const auto* rpc = dynamic_cast<const RpcError*>(link)) return *rpc;
    }
    std::string message(context);
    message += ": ";
    e.display(message);
    std::optional<std::uint16_t> status = e.reply_status();
    if (!status) return RpcError(Code::Unavailable, std::move(message));
    // The server's own Connect error, when its body holds one.
    if (const std::optional<std::string>* body = e.reply_body(); body && *body) {
        // A body that is not JSON is no error here: control falls through to the status below.
        auto parsed = common::json::parse_value(**body);
        if (parsed) {
            RpcError own(Code::Unknown, std::nullopt);
            bool known = false;
            std::string why;
            // Both conditions are needed: {"message": "x"} reads well but names no code, so with
            // status 503 the result is unavailable with the context message, and "x" is dropped.
            if (read_error_object(parsed.value(), own, known, why) && known) return own;
        }
    }
    return RpcError(code_for_status(*status), std::move(message));
}

}  // namespace dezudad_file_service_client::rpc
