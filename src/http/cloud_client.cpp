/*
 * Builds client values and runs their requests through signing and retrying. The factory functions
 * all go through with_client, so the service and the requests started here use the same HTTP
 * client. Every way of sending ends in send_raw_owned, which signs the builder, refuses one that
 * holds an error and then hands the request to the retry loop. send_owned wraps it and reduces its
 * two error types to one.
 */
#include "http/cloud_client.hpp"

namespace dezudad_http {

CloudClient CloudClient::with_client(std::shared_ptr<const HttpClient> client,
                                     std::shared_ptr<const RequestSigner> signer) {
    CloudClient c;
    // The service gets a copy of the pointer, so this must come before the move below, which
    // leaves client null.
    c.service = std::make_shared<DefaultHttpService>(client);
    c.client = std::move(client);
    c.signer = std::move(signer);
    return c;
}

CloudClient CloudClient::new_unauthenticated() {
    return with_client(HttpClient::create(), std::make_shared<NoopSigner>());
}

CloudClient CloudClient::new_with_token(std::string token) {
    return with_client(HttpClient::create(), std::make_shared<BearerTokenSigner>(std::move(token)));
}

CloudRequestBuilder CloudClient::request(std::string_view method, std::string_view url) const {
    // The builder carries a copy of this client, so later changes to the retry settings here do
    // not reach it.
    return CloudRequestBuilder{client->request(method, url), *this};
}

namespace {

// The coroutine owns its copy of the client, so that the exchange never
// depends on the lifetime of the value it was started from.
asio::awaitable<Result<Response, SendRawError>> send_raw_owned(CloudClient self, RequestBuilder builder) {
    RequestBuilder b = std::move(builder);
    // Signers that need no waiting sign in place (no coroutine of their own).
    if (!self.signer->sign_now(b)) {
        // sign consumes the builder; b holds a request again only once the signed one has been
        // moved back into it.
        auto signed_builder = co_await self.signer->sign(std::move(b));
        if (!signed_builder) co_return Err{SendRawError(std::move(signed_builder).error())};
        b = std::move(signed_builder).value();
    }
    // A request that cannot be built is never sent.
    if (const HttpError* e = b.error()) co_return Err{SendRawError(error::Error::http_client(*e))};
    // Only this coroutine's own copy gives up its service; the caller's client keeps its pointer.
    auto rr = RetryExt::retryable(std::move(b), self.retry_config, std::move(self.service));
    if (!rr) co_return Err{SendRawError(error::Error::http_client(std::move(rr).error()))};
    auto r = co_await std::move(rr.value()).send();
    if (!r) co_return Err{SendRawError(std::move(r).error())};
    co_return std::move(r).value();
}

asio::awaitable<Result<Response, error::Error>> send_owned(CloudClient self, RequestBuilder builder) {
    auto r = co_await send_raw_owned(std::move(self), std::move(builder));
    if (r) co_return std::move(r).value();
    SendRawError e = std::move(r).error();
    // The retry loop's error is converted; the variant's other alternative already has the wanted
    // type.
    if (auto* re = std::get_if<retry::Error>(&e)) co_return Err{std::move(*re).error()};
    co_return Err{std::get<error::Error>(std::move(e))};
}

}  // namespace

asio::awaitable<Result<Response, error::Error>> CloudClient::sign_and_send(RequestBuilder builder) const {
    // This is no coroutine itself: *this is copied during the call, so the awaitable may outlive
    // the client.
    return send_owned(*this, std::move(builder));
}

asio::awaitable<Result<Response, error::Error>> CloudRequestBuilder::send() && {
    return send_owned(std::move(client), std::move(builder));
}

asio::awaitable<Result<Response, SendRawError>> CloudRequestBuilder::send_raw() && {
    return send_raw_owned(std::move(client), std::move(builder));
}

std::string to_string(const SendRawError& e) {
    return std::visit([](const auto& v) { return v.to_string(); }, e);
}

std::string debug_string(const SendRawError& e, bool pretty) {
    return std::visit([pretty](const auto& v) { return v.debug_string(pretty); }, e);
}

}  // namespace dezudad_http
