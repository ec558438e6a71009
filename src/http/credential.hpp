// Request signers: prepare a request before it is sent.
#pragma once

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/result.hpp"

#include <asio/awaitable.hpp>

#include <string>

namespace dezudad_http {

class RequestSigner {
public:
    virtual ~RequestSigner() = default;
    virtual void fmt(DebugWriter& w) const = 0;
    // The prepared builder, or an error.
    virtual asio::awaitable<Result<RequestBuilder, error::Error>> sign(RequestBuilder builder) const = 0;
    // Prepares the builder in place when that needs no waiting and cannot
    // fail with an error of the signer's own (what `sign` would do); false:
    // the builder is untouched, use `sign`.
    virtual bool sign_now(RequestBuilder& builder) const { return false; }
};

// Leaves every request unchanged.
class NoopSigner final : public RequestSigner {
public:
    void fmt(DebugWriter& w) const override { w.unit("NoopSigner"); }
    asio::awaitable<Result<RequestBuilder, error::Error>> sign(RequestBuilder builder) const override;
    bool sign_now(RequestBuilder&) const override { return true; }
};

// Appends "authorization: Bearer <token>", marked sensitive. A token that
// cannot stand in a header value leaves the builder holding an error, so the
// request is never sent.
class BearerTokenSigner final : public RequestSigner {
public:
    explicit BearerTokenSigner(std::string token);
    void fmt(DebugWriter& w) const override;
    asio::awaitable<Result<RequestBuilder, error::Error>> sign(RequestBuilder builder) const override;
    bool sign_now(RequestBuilder& builder) const override;
    // The signing step itself, without the asynchronous wrapper.
    RequestBuilder apply(RequestBuilder builder) const;

    const std::string token;

private:
    // "Bearer <token>" and whether it can stand in a header value.
    std::string value_;
    bool valid_;
};

}  // namespace dezudad_http
