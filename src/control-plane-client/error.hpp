// The control-plane client's error value: every operation and every page of
// a listing ends with its reply or one of these. Only its display text
// reaches Python ("ControlPlaneError").
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/json/error.hpp"
#include "common/url/url.hpp"
#include "http/client.hpp"
#include "http/error.hpp"

namespace dezudad_control_plane_client::error {

class Error {
public:
    // The transport's send failed (every non-2xx final status, transport
    // failures once the retries are spent): "HTTP client error: {transport's text}".
    struct Http { dezudad_http::error::Error source; };
    // Reading the body of a 2xx reply failed: "request failed: {text}".
    struct Request { dezudad_http::HttpError source; };
    // The 2xx body is not one JSON value of the reply type: "malformed response: {text}".
    struct MalformedResponse { common::json::Error source; };
    // The relative path cannot be joined to the base URL: "malformed URL: {text}".
    struct MalformedUrl { common::url::ParseError source; };
    // The request body cannot be written (a timestamp out of the JSON form's
    // range, a non-finite number in a literal value): the JSON writer's text
    // alone. Nothing was sent.
    struct InvalidRequest { std::string message; };
    // The server answered a listing with a page token the listing had
    // already sent: further pages would never end.
    struct RepeatedPageToken { std::string token; };

    using Value = std::variant<Http, Request, MalformedResponse, MalformedUrl, InvalidRequest, RepeatedPageToken>;

    template <class V, class = std::enable_if_t<std::is_constructible_v<Value, V&&>>>
    Error(V v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant

    const Value& value() const { return value_; }
    template <class V>
    const V* get() const { return std::get_if<V>(&value_); }

    void display(std::string& out) const;
    std::string to_string() const { std::string s; display(s); return s; }

private:
    Value value_;
};

}  // namespace dezudad_control_plane_client::error
