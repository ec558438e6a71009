// The mapping of a Connect error into code, message, details and metadata:
// the END_STREAM payload of a streaming reply, and the body of a refused
// exchange. Whatever is accepted must agree with the JSON it came from (a
// known code name gives its code, anything else "unknown"; the message and
// the details as given; metadata names in lower case with every value kept),
// and written back as JSON must read to the same error. A refused exchange
// keeps the body's error only when it names a known code, else its status
// chooses the code.
//
// Input: two bytes for the refused exchange's status (400-499), then the
// JSON text.
#include "file-service-client/envelope.hpp"
#include "file-service-client/rpc_error.hpp"
#include "fuzz_input.hpp"
#include "http/retry.hpp"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

namespace rpc = dezudad_file_service_client::rpc;
using common::json::Value;

using Metadata = std::map<std::string, std::vector<std::string>>;

Metadata by_name(const dezudad_http::Headers& h) {
    Metadata out;
    for (const auto& t : h) out[t.name].push_back(t.value);
    return out;
}

const Value* member(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m && !m->is_null() ? m : nullptr;
}

// The error read from `object` must be what the object says.
void check_error(const Value& object, const rpc::RpcError& e) {
    const Value* code = member(object, "code");
    std::optional<rpc::Code> named = code ? rpc::code_from_name(code->as_string()) : std::nullopt;
    if (e.code != named.value_or(rpc::Code::Unknown)) std::abort();
    const Value* message = member(object, "message");
    if (message ? e.message != message->as_string() : e.message.has_value()) std::abort();
    const Value* details = member(object, "details");
    if ((details ? details->as_array().size() : 0) != e.details.size()) std::abort();
    std::string text = e.to_string();
    if (!text.starts_with(rpc::code_name(e.code))) std::abort();
}

Value error_json(const rpc::RpcError& e) {
    Value::Object o;
    o.push_back({"code", Value::string(std::string(rpc::code_name(e.code)))});
    if (e.message) o.push_back({"message", Value::string(*e.message)});
    Value::Array details;
    for (const rpc::ErrorDetail& d : e.details) {
        Value::Object od;
        od.push_back({"type", Value::string(d.type)});
        if (d.value) od.push_back({"value", Value::string(*d.value)});
        if (d.debug) od.push_back({"debug", *d.debug});
        details.push_back(Value::object(std::move(od)));
    }
    o.push_back({"details", Value::array(std::move(details))});
    return Value::object(std::move(o));
}

void same_error(const rpc::RpcError& a, const rpc::RpcError& b) {
    if (a.code != b.code || a.message != b.message || a.details != b.details) std::abort();
}

void check_end_stream(std::string_view text) {
    auto end = rpc::parse_end_stream(text);
    if (!end) {
        if (!end.error().to_string().starts_with(
                "internal: protocol error: malformed Connect END_STREAM JSON: "))
            std::abort();
        return;
    }
    auto parsed = common::json::parse_value(text);
    if (!parsed) std::abort();  // accepted text is JSON
    const Value& v = parsed.value();
    if (const Value* e = member(v, "error")) {
        if (!end->error) std::abort();
        check_error(*e, *end->error);
    } else if (end->error) {
        std::abort();
    }
    Metadata want;
    if (const Value* m = member(v, "metadata")) {
        for (const Value::Member& entry : m->as_object()) {
            std::string name = entry.key;
            for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            for (const Value& item : entry.value.as_array()) want[name].push_back(item.as_string());
        }
    }
    Metadata got = by_name(end->trailers);
    if (got != want) std::abort();

    // Written back (metadata grouped by its lower-case names) and read again.
    Value::Object o;
    if (end->error) o.push_back({"error", error_json(*end->error)});
    Value::Object meta;
    for (const auto& [name, values] : got) {
        Value::Array a;
        for (const std::string& s : values) a.push_back(Value::string(s));
        meta.push_back({name, Value::array(std::move(a))});
    }
    o.push_back({"metadata", Value::object(std::move(meta))});
    auto again = rpc::parse_end_stream(common::json::to_json(Value::object(std::move(o))));
    if (!again || again->error.has_value() != end->error.has_value()) std::abort();
    if (end->error) same_error(*end->error, *again->error);
    if (by_name(again->trailers) != got) std::abort();
}

void check_refused(std::uint16_t status, std::string_view text) {
    using dezudad_http::connect::CloudTransportError;
    using RE = dezudad_http::retry::Error;
    rpc::RpcError got = rpc::from_transport(
        CloudTransportError::http(RE(RE::Client{status, std::optional<std::string>(std::string(text))}).error()));
    auto parsed = common::json::parse_value(text);
    rpc::RpcError own(rpc::Code::Unknown, std::nullopt);
    bool known = false;
    std::string why;
    bool read = parsed && rpc::read_error_object(parsed.value(), own, known, why);
    if (parsed && parsed.value().type() == Value::Type::object && read) check_error(parsed.value(), own);
    if (read && known) {
        same_error(got, own);
        return;
    }
    if (got.code != rpc::code_for_status(status) || !got.message || !got.message->starts_with("request failed: "))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    std::uint8_t a = in.byte(), b = in.byte();
    const auto status = static_cast<std::uint16_t>(400 + (a * 256 + b) % 100);
    check_end_stream(in.rest);
    check_refused(status, in.rest);
    return 0;
}
