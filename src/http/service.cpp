#include "http/service.hpp"

namespace dezudad_http {

void DefaultHttpService::fmt(DebugWriter& w) const {
    w.begin_tuple("DefaultHttpService");
    client->debug(w);
    w.end_tuple();
}

asio::awaitable<Result<Response, error::Error>> DefaultHttpService::call(const Request& request) const {
    // The caller holds this service (and so the client) until the call ends.
    auto r = co_await client->execute(request);
    if (!r) co_return Err{error::Error::http_client(std::move(r).error())};
    co_return std::move(r).value();
}

}  // namespace dezudad_http
