#include "uc-client/paging.hpp"

namespace uc_client::paging {

error::Error repeated_token_error(const std::string& token) {
    return error::Error::generic("the listing was stopped: the server answered the page token \"" + token +
                                 "\" with the same token, so further pages would never end");
}

}  // namespace uc_client::paging
