/*
 * Appends the family's prefix and then the source's text to `out`, which keeps what it already
 * holds. Overload resolution on the source's type picks the prefix; no separator is added, so a
 * prefix must end with its own.
 */
#include "rest/failure.hpp"

namespace rest {

void display_failure(std::string& out, const FailureTexts& texts, const dezudad_http::error::Error& source) {
    out += texts.send;
    source.display(out);
}

void display_failure(std::string& out, const FailureTexts& texts, const dezudad_http::HttpError& source) {
    out += texts.body;
    source.display(out);
}

void display_failure(std::string& out, const FailureTexts& texts, const common::json::Error& source) {
    out += texts.response;
    out += source.text();
}

void display_failure(std::string& out, const FailureTexts& texts, const common::url::ParseError& source) {
    out += texts.url;
    out += common::url::error_text(source);
}

}  // namespace rest
