/*
 * Builds an error's display text by appending to the caller's string; four of the six alternatives
 * share one table of prefixes.
 */
#include "control-plane-client/error.hpp"

#include "common/overload.hpp"
#include "rest/failure.hpp"
#include "rest/paging.hpp"

namespace dezudad_control_plane_client::error {
namespace {

constexpr rest::FailureTexts kFailureTexts{
    .send = "HTTP client error: ",
    .body = "request failed: ",
    .response = "malformed response: ",
    .url = "malformed URL: ",
};

}  // namespace

void Error::display(std::string& out) const {
    // Overload resolution prefers the two exact handlers; any other alternative falls to the
    // generic one and so needs a `source` member.
    std::visit(common::Overload{
                   [&](const InvalidRequest& v) { out += v.message; },
                   [&](const RepeatedPageToken& v) { rest::append_repeated_token_text(out, v.token); },
                   // Http, Request, MalformedResponse, MalformedUrl.
                   [&](const auto& v) { rest::display_failure(out, kFailureTexts, v.source); },
               },
               value_);
}

}  // namespace dezudad_control_plane_client::error
