/*
 * Emits the pipeline's code for the catalog once, for the header's includers to link against, and
 * words the repeated-token failure.
 */
#include "uc-client/traits.hpp"

#include "rest/paging.hpp"

template struct rest::Pipeline<uc_client::detail::CatalogFamily>;

namespace uc_client::detail {

CatalogFamily::Error CatalogFamily::repeated_token(const std::string& token) {
    return Error::generic(rest::repeated_token_text(token));
}

}  // namespace uc_client::detail
