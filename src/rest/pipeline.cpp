/*
 * Turns a request message into a URL and a JSON body, and a reply body into a message, guided by
 * the operation and message tables instead of typed code. `request_href` writes the URL as text
 * behind a prefix computed once per service, and falls back to `request_url`, which builds a `Url`
 * object. Both take their values from `append_path_value` and `query_value`, but each has its own
 * loop over the path template and the query keys, so a change to one loop has to be matched in the
 * other. Failures come back as values for the caller to report.
 */
#include "rest/pipeline.hpp"

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/split.hpp"
#include "common/model/engine.hpp"
#include "common/model/table.hpp"
#include "common/runtime/parallel.hpp"
#include "common/model/types.hpp"
#include "common/url/encode.hpp"

#include <optional>

namespace rest {

using common::model::FieldInfo;
using common::model::FieldType;
using common::model::Presence;
using common::model::OwnedMessage;

ServiceClientBase::ServiceClientBase(dezudad_http::CloudClient client, common::url::Url base_url) {
    // The slash has to be there before the join, so that the prefix ends where a relative path can
    // be appended.
    common::url::ensure_trailing_slash(base_url);
    std::string prefix;
    // If the join fails the prefix stays empty, which `request_href` takes as the sign to go
    // through `request_url`. The join also has to come before `base_url` is moved into the state.
    if (auto joined = base_url.join_path(std::string_view())) prefix = joined.value().href();
    state_ = std::make_shared<const State>(State{std::move(client), std::move(base_url), std::move(prefix)});
}

namespace {

// The text of a path argument.
void append_path_value(std::string& out, const void* request, const FieldInfo& f, PathNames names) {
    // Presence is not looked at here: the casts below expect plain storage, so an optional field
    // must not be listed in `path_fields`.
    const void* p = common::model::field_ptr(request, f);
    switch (f.type) {
        case FieldType::String: {
            const auto& text = *static_cast<const std::string*>(p);
            out += names == PathNames::Hierarchical ? common::url::encode_path_segments(text)
                                                    : common::url::encode_path_segment(text);
            break;
        }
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
    // The casts below fit single values; a field of any other cardinality sends no key.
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
            // An empty plain string counts as not set unless `always` is given: then the key goes
            // out with an empty value, as in `key=`.
            if (!always && s.empty()) return std::nullopt;
            return s;
        }
        case FieldType::Bool: {
            // Plain booleans and integers have no unset state, so `false` and 0 are sent whatever
            // `always` says.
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
void append_joined_path(std::string& out, const OperationDesc& op, const void* request, PathNames names) {
    // `piece` is the start of the literal text not yet written. For "a/{}/b" the loop stops at
    // index 2, writes "a/" and the value, and sets `piece` to 4, which leaves "/b" for the call
    // after the loop.
    const common::model::MessageTable& table = *op.request;
    std::size_t next = 0;
    std::size_t piece = 0;
    for (std::size_t i = 0; i < op.path.size(); ++i) {
        if (op.path[i] == '{' && i + 1 < op.path.size() && op.path[i + 1] == '}') {
            common::url::percent_encode_into(out, op.path.substr(piece, i - piece), common::url::EncodeSet::Path);
            // Fields are used up in order; a placeholder beyond the last one is replaced by
            // nothing.
            if (next < op.path_field_count) append_path_value(out, request, table.fields[op.path_fields[next++]], names);
            ++i;
            piece = i + 1;
        }
    }
    // When the template ends in "{}", `piece` equals its size and `substr` gives an empty text.
    common::url::percent_encode_into(out, op.path.substr(piece), common::url::EncodeSet::Path);
}

}  // namespace

// Unlike `append_joined_path`, this copies the literal text of the template unencoded, because
// `request_url` hands the result to `join_path`. The values are already encoded when they are put
// in.
std::string fill_path(const OperationDesc& op, const void* request, PathNames names) {
    const common::model::MessageTable& table = *op.request;
    std::string out;
    out.reserve(op.path.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < op.path.size(); ++i) {
        if (op.path[i] == '{' && i + 1 < op.path.size() && op.path[i + 1] == '}') {
            if (next < op.path_field_count) append_path_value(out, request, table.fields[op.path_fields[next++]], names);
            ++i;
            continue;
        }
        out += op.path[i];
    }
    return out;
}

UrlResult<common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op,
                                        const void* request, PathNames names) {
    const common::model::MessageTable& table = *op.request;
    auto joined = service.base_url().join_path(fill_path(op, request, names));
    if (!joined) return Err{joined.error()};
    common::url::Url url = std::move(joined).value();
    for (std::uint8_t i = 0; i < op.query_count; ++i) {
        const QueryKey& key = op.query[i];
        const FieldInfo& f = table.fields[key.field];
        // Name and value are handed over unencoded, whereas `request_href` has to encode both
        // itself. Keys follow the order of the operation's table.
        if (auto value = query_value(request, f, key.always)) url.append_query_pair(f.name, *value);
    }
    return url;
}

UrlResult<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request,
                                    PathNames names) {
    const common::model::MessageTable& table = *op.request;
    // Far below the URL parser's length limit; longer texts (and a base that
    // takes no path) go the general way, which reports what is wrong.
    constexpr std::size_t kDirectLimit = std::size_t{1} << 24;
    const std::string& prefix = service.state()->href_prefix;
    if (prefix.empty()) {
        auto url = request_url(service, op, request, names);
        if (!url) return Err{std::move(url).error()};
        return url.value().href();
    }
    std::string out;
    out.reserve(prefix.size() + op.path.size() + 96);
    out = prefix;
    // The path's "/" separate segments, as in Url::join_path; each segment
    // takes the path percent-encode set.
    append_joined_path(out, op, request, names);
    bool first = true;
    for (std::uint8_t i = 0; i < op.query_count; ++i) {
        const QueryKey& key = op.query[i];
        const FieldInfo& f = table.fields[key.field];
        auto value = query_value(request, f, key.always);
        if (!value) continue;
        // `first` changes when a key is really written, not when one is looked at: with `a` unset,
        // `b` 1 and `c` 2 the text is `?b=1&c=2`.
        out.push_back(first ? '?' : '&');
        first = false;
        common::url::form_urlencode_into(out, f.name);
        out.push_back('=');
        common::url::form_urlencode_into(out, *value);
    }
    // The length is known once all values are in, so the check comes last. A text of 16777216
    // bytes or more is dropped and the URL is built anew from the request.
    if (out.size() >= kDirectLimit) {
        auto url = request_url(service, op, request, names);
        if (!url) return Err{std::move(url).error()};
        return url.value().href();
    }
    return out;
}

dezudad_http::Result<std::string, std::string> write_body(const OperationDesc& op, const void* request) {
    std::string body;
    body.reserve(128);
    std::string error;
    // On failure the partly written body is dropped and the error text alone is returned.
    if (!common::model::write_json(body, request, *op.request, error)) return Err{std::move(error)};
    return body;
}

// Reads a whole reply into a new message, or gives the error. `parallel` is a permission, not a
// demand: a short body, or no parallel runner at hand, means reading front to back. `gather_pages`
// passes false to read a page again after its split read has failed.
dezudad_http::Result<OwnedMessage, common::json::Error> decode_reply(std::string_view body,
                                                                   const common::model::MessageTable& reply,
                                                                   bool parallel) {
    const common::json::RecordDesc& desc = reply;
    OwnedMessage out(reply);
    if (parallel && body.size() >= common::json::kParallelMinBytes) {
        if (auto each = common::runtime::current_parallel_for()) {
            if (common::json::read_split(body, desc, out.get(), each)) return out;
            // The failed split read may have filled some fields already, so the second read starts
            // from a new message.
            out = OwnedMessage(reply);  // read again front to back for the exact error
        }
    }
    common::json::Reader r(body, desc.dialect->depth_budget);
    // `finish` runs after the record has been read without error, and it must succeed too before
    // the message is returned. A failure of either leaves its error in the reader, where the next
    // line takes it.
    if (!common::json::read_record(r, desc, out.get()) || !r.finish()) {
        return Err{r.take_error()};
    }
    return out;
}

}  // namespace rest
