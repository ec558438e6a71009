// The credential client: one per-service temporary-credential client, made
// from a transport client and a base URL. The flows that resolve a table,
// volume, path or model version and ask for its credentials build on it.
#pragma once

#include "uc_rest/uc/temporary_credentials/v1/temporary_credentials.gen.hpp"

namespace uc_client::temporary_credentials {

class TemporaryCredentialClient {
public:
    // Applies the trailing-slash rule to the URL; does no I/O, cannot fail.
    static TemporaryCredentialClient new_with_url(dezudad_http::CloudClient client, common::url::Url base_url);

    codegen::temporary_credentials::TemporaryCredentialClient service;
};

}  // namespace uc_client::temporary_credentials
