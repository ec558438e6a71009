#include "control-plane-client/error.hpp"

#include "common/overload.hpp"
#include "rest/paging.hpp"

namespace dezudad_control_plane_client::error {

void Error::display(std::string& out) const {
    std::visit(common::Overload{
                   [&](const Http& v) {
                       out += "HTTP client error: ";
                       v.source.display(out);
                   },
                   [&](const Request& v) {
                       out += "request failed: ";
                       v.source.display(out);
                   },
                   [&](const MalformedResponse& v) {
                       out += "malformed response: ";
                       out += v.source.text();
                   },
                   [&](const MalformedUrl& v) {
                       out += "malformed URL: ";
                       out += common::url::error_text(v.source);
                   },
                   [&](const InvalidRequest& v) { out += v.message; },
                   [&](const RepeatedPageToken& v) { rest::append_repeated_token_text(out, v.token); },
               },
               value_);
}

std::string Error::to_string() const {
    std::string s;
    display(s);
    return s;
}

}  // namespace dezudad_control_plane_client::error
