#include "uc-client/temporary_credentials.hpp"

namespace uc_client::temporary_credentials {

TemporaryCredentialClient TemporaryCredentialClient::new_with_url(dezudad_http::CloudClient client,
                                                                  common::url::Url base_url) {
    common::url::ensure_trailing_slash(base_url);
    return TemporaryCredentialClient{codegen::temporary_credentials::TemporaryCredentialClient(std::move(client),
                                                                                               std::move(base_url))};
}

}  // namespace uc_client::temporary_credentials
