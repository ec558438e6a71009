// The one pipeline every catalog operation runs: relative path, URL, query,
// request, JSON body, send, reply check, body read, reply decoding.
//
// The generator emits, per operation, a constant `OperationDesc` (method,
// path template, the request fields that fill it, the query keys) and a
// per-service method that calls `call<Reply>(service, desc, request)`. The
// request's fields are reached through its generated MessageTable, so the
// rules below live in one place.
//
// Names inserted into a path are percent-encoded as one path segment ("/",
// "?", "#", "%", a whole "." or "..", spaces, controls and non-ASCII bytes),
// so a name can never reach another endpoint; ordinary names, dotted full
// names included, go into the path as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/model/read.hpp"
#include "common/model/table.hpp"
#include "common/runtime/parallel.hpp"
#include "common/url/url.hpp"
#include "http/cloud_client.hpp"
#include "uc-client/error.hpp"

namespace uc_client::detail {

// One query key: the request field (index into its MessageTable's fields)
// whose name is the key. `always`: sent on every request (a plain string,
// also when empty); otherwise sent only when the optional field is set.
struct QueryKey {
    std::uint16_t field;
    bool always;
};

struct OperationDesc {
    std::string_view method;  // "GET", "POST", "PATCH", "DELETE"
    // Relative path below the base URL; each "{}" takes the next path field.
    std::string_view path;
    const std::uint16_t* path_fields;
    std::uint8_t path_field_count;
    const QueryKey* query;
    std::uint8_t query_count;
    // The whole request message is the JSON body.
    bool body;
};

// What every per-service client holds: the base URL, whose path ends in "/",
// and the transport client. Copies share the signer, HTTP service and pool,
// and the base URL itself: a copy (one per call of the Python classes) costs
// one reference count, not a copy of the URL and three shared pointers.
class ServiceClientBase {
public:
    struct State {
        dezudad_http::CloudClient client;
        common::url::Url base_url;
        // The serialized URL that every request URL starts with: the base
        // joined with an empty path (its query and fragment dropped), so it
        // ends in "/". Empty when the base cannot take a path.
        std::string href_prefix;
    };

    // Applies the trailing-slash rule to `base_url` (a path that is empty or
    // does not end in "/" gets one "/" appended; nothing else changes).
    ServiceClientBase(dezudad_http::CloudClient client, common::url::Url base_url);
    // Shares the state of another client (of any service).
    explicit ServiceClientBase(std::shared_ptr<const State> state) : state_(std::move(state)) {}

    const common::url::Url& base_url() const { return state_->base_url; }
    const dezudad_http::CloudClient& client() const { return state_->client; }
    const std::shared_ptr<const State>& state() const { return state_; }

private:
    std::shared_ptr<const State> state_;
};

// The relative path of an operation for one request (path fields encoded).
std::string fill_path(const OperationDesc& op, const void* request, const common::model::MessageTable& table);

// The request URL: the path joined below the base URL, then the query keys
// that are set (and those sent always), form-encoded, in order.
Result<common::url::Url> request_url(const ServiceClientBase& service, const OperationDesc& op, const void* request,
                                     const common::model::MessageTable& table);

// The text of `request_url`, made straight from the base URL's serialized
// prefix (no copy of the URL, no re-serialisation per query key).
Result<std::string> request_href(const ServiceClientBase& service, const OperationDesc& op, const void* request,
                                 const common::model::MessageTable& table);

// The prepared HTTP request: method, URL, and for operations with a body the
// request's JSON form with "content-type: application/json". Nothing is sent.
Result<dezudad_http::CloudRequestBuilder> prepare(const ServiceClientBase& service, const OperationDesc& op,
                                                  const void* request, const common::model::MessageTable& table);

// Sends a prepared request with send_raw; a 2xx reply or the catalog error.
asio::awaitable<Result<dezudad_http::Response>> send(dezudad_http::CloudRequestBuilder prepared);

// Reads and decodes a 2xx reply body.
asio::awaitable<Result<std::string>> read_body(dezudad_http::Response response);

// Decodes a 2xx reply body into the reply message; a long reply (a listing
// page) is read on the runtime's workers too when a runtime is current.
template <class Reply>
Result<Reply> decode_reply(const std::string& body) {
    auto decoded = body.size() >= common::json::kParallelMinBytes
                       ? common::model::from_json<Reply>(body, common::runtime::current_parallel_for())
                       : common::model::from_json<Reply>(body);
    if (!decoded) return Err{error::Error(error::Error::MalformedResponse{std::move(decoded).error()})};
    return std::move(decoded).value();
}

// Runs one operation: the reply message, `Nothing` for an operation whose
// reply is not read, the reply body as received for `Reply` = std::string,
// or the catalog error. The awaitable refers to `service` and `request`,
// which must outlive it.
template <class Reply, class Request>
asio::awaitable<Result<Reply>> call(const ServiceClientBase& service, const OperationDesc& op, const Request& request) {
    auto prepared = prepare(service, op, &request, message_table(static_cast<const Request*>(nullptr)));
    if (!prepared) co_return Err{std::move(prepared).error()};
    // `send` and `read_body`, without a coroutine of their own each.
    auto response = co_await std::move(prepared).value().send_raw();
    if (!response) co_return Err{error::Error::from_api_send(std::move(response).error())};
    if constexpr (std::is_same_v<Reply, Nothing>) {
        // The reply body is not read.
        co_return Nothing{};
    } else {
        // A short reply has arrived whole already: no wait (and no coroutine).
        // (No co_await inside a conditional expression: the compiler
        // mishandles its temporaries.)
        auto body = response.value().bytes_now();
        if (!body) body.emplace(co_await response.value().bytes());
        if (!*body) co_return Err{error::Error(error::Error::RequestError{std::move(*body).error()})};
        if constexpr (std::is_same_v<Reply, std::string>) {
            co_return std::move(*body).value();
        } else {
            co_return decode_reply<Reply>(body->value());
        }
    }
}

}  // namespace uc_client::detail
