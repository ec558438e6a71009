// The failures every REST family's error value holds alike: the traits that
// make them (`CommonFailures`, for a family's traits to derive from) and
// their display, the family's own prefix (its `FailureTexts`) followed by
// the source's text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/json/error.hpp"
#include "common/url/url.hpp"
#include "http/error.hpp"

namespace rest {

// The traits of the failures a family's error value holds as variants named
// alike in every REST family (`MalformedUrl`, `MalformedResponse`), for a
// family's traits to derive from.
template <class E>
struct CommonFailures {
    using Error = E;
    static Error malformed_url(common::url::ParseError e) { return Error(typename Error::MalformedUrl{e}); }
    static Error malformed_response(common::json::Error e) {
        return Error(typename Error::MalformedResponse{std::move(e)});
    }
};

// A family's prefixes of the failures below, by the kind of their source.
struct FailureTexts {
    std::string_view send;      // the transport's send failed: its error value
    std::string_view body;      // reading a 2xx reply's body failed
    std::string_view response;  // the body is not one JSON value of the reply type
    std::string_view url;       // the request's path cannot be joined to the base URL
};

// The family's prefix for the source's kind, then the source's text.
void display_failure(std::string& out, const FailureTexts& texts, const dezudad_http::error::Error& source);
void display_failure(std::string& out, const FailureTexts& texts, const dezudad_http::HttpError& source);
void display_failure(std::string& out, const FailureTexts& texts, const common::json::Error& source);
void display_failure(std::string& out, const FailureTexts& texts, const common::url::ParseError& source);

}  // namespace rest
