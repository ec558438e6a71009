// The default HTTP service: executes each attempt on the pooled HTTP client.
#pragma once

#include "http/client.hpp"
#include "http/retry.hpp"

namespace dezudad_http {

class DefaultHttpService final : public HttpService {
public:
    explicit DefaultHttpService(std::shared_ptr<const HttpClient> client) : client(std::move(client)) {}
    void fmt(DebugWriter& w) const override;
    // Failures of the HTTP client come back as `HttpClientError`.
    asio::awaitable<Result<Response, error::Error>> call(const Request& request) const override;

    std::shared_ptr<const HttpClient> client;
};

}  // namespace dezudad_http
