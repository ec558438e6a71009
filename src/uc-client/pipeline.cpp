#include "uc-client/pipeline.hpp"

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/split.hpp"
#include "common/model/engine.hpp"
#include "common/runtime/parallel.hpp"
#include "common/model/types.hpp"
#include "common/url/encode.hpp"

#include <optional>

namespace uc_client::detail {

using common::model::FieldInfo;
using common::model::FieldType;
using common::model::Presence;
using common::model::OwnedMessage;

ServiceClientBase::ServiceClientBase(dezudad_http::CloudClient client, common::url::Url base_url) {
    common::url::ensure_trailing_slash(base_url);
    std::string prefix;
    if (auto joined = base_url.join_path(std::string_view())) prefix = joined.value().href();
    state_ = std::make_shared<const State>(State{std::move(client), std::move(base_url), std::move(prefix)});
}

namespace {

// The text of a path argument.
void append_path_value(std::string& out, const void* request, const FieldInfo& f) {
    const void* p = common::model::field_ptr(request, f);
    switch (f.type) {
        case FieldType::String:
            out += common::url::encode_path_segment(*static_cast<const std::string*>(p));
            break;
        case FieldType::Int64:
            out += std::to_string(*static_cast<const std::int64_t*>(p));
            break;
        case FieldType::Int32:
            out += std::to_string(*static_cast<const std::int32_t*>(p));
            break;
        default:
            // The generator refuses other kinds in a path.
            break;
    }
}

// The query value of a field, or nothing when the key is not sent.
std::optional<std::string> query_value(const void* request, const FieldInfo& f, bool always) {
    const void* p = common::model::field_ptr(request, f);
    if (f.card != common::model::Cardinality::Singular) return std::nullopt;
    const bool optional = f.presence == Presence::Explicit;
    switch (f.type) {
        case FieldType::String: {
            if (optional) {
                const auto& v = *static_cast<const std::optional<std::string>*>(p);
                if (!v) return std::nullopt;
                return *v;
            }
            const auto& s = *static_cast<const std::string*>(p);
            if (!always && s.empty()) return std::nullopt;
            return s;
        }
        case FieldType::Bool: {
            if (!optional) return std::string(*static_cast<const bool*>(p) ? "true" : "false");
            const auto& v = *static_cast<const std::optional<bool>*>(p);
            if (!v) return std::nullopt;
            return std::string(*v ? "true" : "false");
        }
        case FieldType::Int32: {
            if (!optional) return std::to_string(*static_cast<const std::int32_t*>(p));
            const auto& v = *static_cast<const std::optional<std::int32_t>*>(p);
            if (!v) return std::nullopt;
            return std::to_string(*v);
        }
        case FieldType::Int64: {
            if (!optional) return std::to_string(*static_cast<const std::int64_t*>(p));
            const auto& v = *static_cast<const std::optional<std::int64_t>*>(p);
            if (!v) return std::nullopt;
            return std::to_string(*v);
        }
        case FieldType::Enum: {
            if (!optional) return std::nullopt;
            const auto& v = *static_cast<const common::model::OptionalEnumStorage*>(p);
            if (!v.set || f.enumeration == nullptr) return std::nullopt;
            // Only a known value has a name; a raw number is not sent.
            const auto* value = f.enumeration->by_number(v.number);
            if (value == nullptr) return std::nullopt;
            return std::string(value->name);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

namespace {

// The relative path, each piece of the template taking the path
// percent-encode set as Url::join_path would give it (the values, encoded
// as segments already, stay as they are).
void append_joined_path(std::string& out, const OperationDesc& op, const void* request) {
    const common::model::MessageTable& table = *op.request;
    std::size_t next = 0;
    std::size_t piece = 0;
    for (std::size_t i = 0; i < op.path.size(); ++i) {
        if (op.path[i] == '{' && i + 1 < op.path.size() && op.path[i + 1] == '}') {
            common::url::percent_encode_into(out, op.path.substr(piece, i - piece), common::url::EncodeSet::Path);
            if (next < op.path_field_count) append_path_value(out, request, table.fields[op.path_fields[next++]]);
            ++i;
            piece = i + 1;
        }
    }
    common::url::percent_encode_into(out, op.path.substr(piece), common::url::EncodeSet::Path);
}

}  // namespace

std::string fill_path(const OperationDesc& op, const void* request) {
    const common::model::MessageTable& table = *op.request;
    std::string out;
    out.reserve(op.path.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < op.path.size(); ++i) {
        if (op.path[i] == '{' && i + 1 < op.path.size() && op.path[i + 1] == '}') {
            if (next < op.path_field_count) append_path_value(out, request, table.fields[op.path_fields[next++]]);
            ++i;
            continue;
        }
        out += op.path[i];
    }
    return out;
}

Result<common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op, const void* request) {
    const common::model::MessageTable& table = *op.request;
    auto joined = service.base_url().join_path(fill_path(op, request));
    if (!joined) return Err{error::Error(error::Error::MalformedUrl{joined.error()})};
    common::url::Url url = std::move(joined).value();
    for (std::uint8_t i = 0; i < op.query_count; ++i) {
        const QueryKey& key = op.query[i];
        const FieldInfo& f = table.fields[key.field];
        if (auto value = query_value(request, f, key.always)) url.append_query_pair(f.name, *value);
    }
    return url;
}

Result<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request) {
    const common::model::MessageTable& table = *op.request;
    // Far below the URL parser's length limit; longer texts (and a base that
    // takes no path) go the general way, which reports what is wrong.
    constexpr std::size_t kDirectLimit = std::size_t{1} << 24;
    const std::string& prefix = service.state()->href_prefix;
    if (prefix.empty()) {
        auto url = request_url(service, op, request);
        if (!url) return Err{std::move(url).error()};
        return url.value().href();
    }
    std::string out;
    out.reserve(prefix.size() + op.path.size() + 96);
    out = prefix;
    // The path's "/" separate segments, as in Url::join_path; each segment
    // takes the path percent-encode set.
    append_joined_path(out, op, request);
    bool first = true;
    for (std::uint8_t i = 0; i < op.query_count; ++i) {
        const QueryKey& key = op.query[i];
        const FieldInfo& f = table.fields[key.field];
        auto value = query_value(request, f, key.always);
        if (!value) continue;
        out.push_back(first ? '?' : '&');
        first = false;
        common::url::form_urlencode_into(out, f.name);
        out.push_back('=');
        common::url::form_urlencode_into(out, *value);
    }
    if (out.size() >= kDirectLimit) {
        auto url = request_url(service, op, request);
        if (!url) return Err{std::move(url).error()};
        return url.value().href();
    }
    return out;
}

Result<dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service, const OperationDesc& op,
                                                  const void* request) {
    auto href = request_href(service, op, request);
    if (!href) return Err{std::move(href).error()};
    dezudad_http::CloudRequestBuilder builder = service.client().request(op.method, href.value());
    if (op.body) {
        std::string body;
        body.reserve(128);
        common::model::append_json(body, request, *op.request);
        builder.body(std::move(body));
        builder.header("content-type", "application/json");
    }
    return builder;
}

Result<OwnedMessage> decode_reply(std::string_view body, const common::model::MessageTable& reply, bool parallel) {
    const common::json::RecordDesc& desc = reply;
    OwnedMessage out(reply);
    if (parallel && body.size() >= common::json::kParallelMinBytes) {
        if (auto each = common::runtime::current_parallel_for()) {
            if (common::json::read_split(body, desc, out.get(), each)) return out;
            out = OwnedMessage(reply);  // read again front to back for the exact error
        }
    }
    common::json::Reader r(body, desc.dialect->depth_budget);
    if (!common::json::read_record(r, desc, out.get()) || !r.finish()) {
        return Err{error::Error(error::Error::MalformedResponse{r.take_error()})};
    }
    return out;
}

// (No co_await inside a conditional expression below: the compiler
// mishandles its temporaries.)
asio::awaitable<Result<OwnedMessage>> run(const ServiceClientBase& service, const OperationDesc& op,
                                          const void* request) {
    auto prepared = prepare(service, op, request);
    if (!prepared) co_return Err{std::move(prepared).error()};
    auto response = co_await std::move(prepared).value().send_raw();
    if (!response) co_return Err{error::Error::from_api_send(std::move(response).error())};
    // The reply body is not read.
    if (op.reply == nullptr) co_return OwnedMessage{};
    // A short reply has arrived whole already: no wait.
    auto body = response.value().bytes_now();
    if (!body) body.emplace(co_await response.value().bytes());
    if (!*body) co_return Err{error::Error(error::Error::RequestError{std::move(*body).error()})};
    co_return decode_reply(body->value(), *op.reply, /*parallel=*/true);
}

asio::awaitable<Result<std::string>> run_body(const ServiceClientBase& service, const OperationDesc& op,
                                              const void* request) {
    auto prepared = prepare(service, op, request);
    if (!prepared) co_return Err{std::move(prepared).error()};
    auto response = co_await std::move(prepared).value().send_raw();
    if (!response) co_return Err{error::Error::from_api_send(std::move(response).error())};
    auto body = response.value().bytes_now();
    if (!body) body.emplace(co_await response.value().bytes());
    if (!*body) co_return Err{error::Error(error::Error::RequestError{std::move(*body).error()})};
    co_return std::move(*body).value();
}

}  // namespace uc_client::detail
