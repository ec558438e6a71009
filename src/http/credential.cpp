#include "http/credential.hpp"

namespace dezudad_http {

asio::awaitable<Result<RequestBuilder, error::Error>> NoopSigner::sign(RequestBuilder builder) const {
    co_return std::move(builder);
}

void BearerTokenSigner::fmt(DebugWriter& w) const {
    w.begin_struct("BearerTokenSigner");
    w.field("token");
    w.str(token);
    w.end_struct();
}

RequestBuilder BearerTokenSigner::apply(RequestBuilder builder) const {
    if (!builder.ok()) return builder;
    std::string value = "Bearer " + token;
    if (!valid_header_value(value)) {
        builder.fail(HttpError::builder("invalid HTTP header value", builder.request().url));
        return builder;
    }
    builder.header("authorization", value, true);
    return builder;
}

asio::awaitable<Result<RequestBuilder, error::Error>> BearerTokenSigner::sign(RequestBuilder builder) const {
    co_return apply(std::move(builder));
}

}  // namespace dezudad_http
