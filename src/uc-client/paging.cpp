/*
 * Binds the shared page walk to the catalog: it words the error for a page token already sent and
 * gathers a listing's pages through the `CatalogFamily` instantiation.
 */
#include "uc-client/paging.hpp"

namespace uc_client::paging {

error::Error repeated_token_error(const std::string& token) {
    return error::Error::generic("the listing was stopped: the server answered with the page token \"" + token +
                                 "\", which this listing had already sent, so further pages would never end");
}

asio::awaitable<Result<std::vector<common::model::OwnedMessage>>> gather_pages(const detail::ServiceClientBase& service,
                                                                              const detail::OperationDesc& op,
                                                                              void* request) {
    // Plain function, not a coroutine: it hands the shared awaitable straight on.
    return rest::gather_pages<detail::CatalogFamily>(service, op, request);
}

}  // namespace uc_client::paging
