/*
 * Signs requests by changing their builder: the token signer does its work in sign_now, which
 * apply and sign merely wrap, while the no-op signer hands the builder back as it came.
 */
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

// Members are initialised in declaration order, so value_ must read token: t has been moved from
// by then.
BearerTokenSigner::BearerTokenSigner(std::string t)
    : token(std::move(t)), value_("Bearer " + token), valid_(valid_header_value(value_)) {}

bool BearerTokenSigner::sign_now(RequestBuilder& builder) const {
    // An earlier error is kept, not replaced; true still tells the caller not to go on to sign.
    if (!builder.ok()) return true;
    if (!valid_) {
        builder.fail(HttpError::builder("invalid HTTP header value", builder.request().url));
        return true;
    }
    builder.header("authorization", value_, true);
    return true;
}

RequestBuilder BearerTokenSigner::apply(RequestBuilder builder) const {
    sign_now(builder);
    return builder;
}

asio::awaitable<Result<RequestBuilder, error::Error>> BearerTokenSigner::sign(RequestBuilder builder) const {
    co_return apply(std::move(builder));
}

}  // namespace dezudad_http
