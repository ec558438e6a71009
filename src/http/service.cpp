#include "http/service.hpp"

namespace dezudad_http {

void DefaultHttpService::fmt(DebugWriter& w) const {
    w.begin_tuple("DefaultHttpService");
    client->debug(w);
    w.end_tuple();
}

asio::awaitable<Result<Response, error::Error>> DefaultHttpService::call(Request request) const {
    auto c = client;
    auto r = co_await c->execute(std::move(request));
    if (!r) co_return Err{error::Error::http_client(std::move(r).error())};
    co_return std::move(r).value();
}

}  // namespace dezudad_http
