// The native catalog client: a base URL whose path ends in "/" and the
// transport client. Its entry points hand out request builders (the
// generated UnityCatalogClientEntryPoints) and resource clients (here). No
// entry point sends, validates or fails.
//
//   UnityCatalogClient uc(CloudClient::new_unauthenticated(), url);
//   auto schemas = co_await uc.list_schemas("main").with_max_results(10).send();
//   auto table = co_await uc.table_from_full_name("main.default.t").get().send();
#pragma once

#include <string>

#include "uc-client/handwritten/resource.hpp"
#include "uc_rest/index.gen.hpp"

namespace uc_client::codegen::client {

class UnityCatalogClient : public UnityCatalogClientEntryPoints {
public:
    // The transport client first, the parsed base URL second; the URL gets the
    // trailing-slash rule and nothing else.
    UnityCatalogClient(dezudad_http::CloudClient client, common::url::Url base_url)
        : UnityCatalogClientEntryPoints(std::move(client), std::move(base_url)) {}

    // Resource clients of one-name objects.
    CatalogClient catalog(std::string name) const;
    ShareClient share(std::string name) const;
    RecipientClient recipient(std::string name) const;
    ProviderClient provider(std::string name) const;
    CredentialClient credential(std::string name) const;
    ExternalLocationClient external_location(std::string name) const;
    ConnectionClient connection(std::string name) const;
    PolicyClient policy(std::string name) const;
    TagPolicyClient tag_policy(std::string name) const;
    StagingTableClient staging_table(std::string name) const;

    // Resource clients from a dotted full name, cut at its dots.
    SchemaClient schema_from_full_name(std::string full_name) const;
    TableClient table_from_full_name(std::string full_name) const;
    VolumeClient volume_from_full_name(std::string full_name) const;
    FunctionClient function_from_full_name(std::string full_name) const;
    RegisteredModelClient registered_model_from_full_name(std::string full_name) const;
    AgentClient agent_from_full_name(std::string full_name) const;
    AgentSkillClient agent_skill_from_full_name(std::string full_name) const;

    // A fresh per-service client of service S from copies of the base URL and
    // the transport client.
    template <class S>
    S service() const {
        return S(client_, base_url_);
    }
};

}  // namespace uc_client::codegen::client

namespace uc_client {
using codegen::client::UnityCatalogClient;
}
